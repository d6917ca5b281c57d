# Run at build time: `npm ci` of the committed package.json and package-lock.json in DEST, then
# the stamp. Install scripts of the packages are not run. Without REQUIRED a failed install
# (offline, say) only warns: the end-to-end test then skips and says why.
file(MAKE_DIRECTORY "${DEST}")
foreach(file package.json package-lock.json)
  file(COPY_FILE "${SOURCE}/${file}" "${DEST}/${file}" ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE "${DEST}/installed.stamp")
execute_process(
  COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${DEST}"
  RESULT_VARIABLE result)
if(result EQUAL 0)
  file(TOUCH "${DEST}/installed.stamp")
elseif(REQUIRED)
  message(FATAL_ERROR "npm ci of the openai package in ${DEST} failed (${result}): is the npm registry reachable?")
else()
  message(WARNING "npm ci of the openai package in ${DEST} failed (${result}): its end-to-end test will skip. "
                  "The next build tries again; configure with -DTALVO_OPENAI_SDK=OFF to stop trying.")
endif()
