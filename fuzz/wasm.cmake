talvo_add_fuzzer(wasm_module_fuzzer ${CMAKE_CURRENT_LIST_DIR}/wasm_module_fuzzer.cpp LIBS talvo_wasm)
