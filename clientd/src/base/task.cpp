/*
 * Runs a coroutine detached on an executor and turns its end into a change of a shutdown watch.
 * The completion handler holds the sender, and dropping it wakes every receiver, including the one
 * inside the returned Task, whether the work returned or threw.
 */
#include "base/task.h"

#include "base/logging.h"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace talvo::clientd {

Task Task::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work, std::string name) {
  auto ended = std::make_shared<ShutdownSender>();
  ShutdownReceiver done = ended->subscribe();
  boost::asio::co_spawn(executor, std::move(work), [ended, name = std::move(name)](std::exception_ptr failure) mutable {
    if (failure) {
      std::string what = "unknown exception";
      try {
        // Rethrowing is the only way to read the message. An exception not derived from
        // std::exception keeps the text "unknown exception".
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      logging::log(logging::Level::warn, "talvo_clientd", "task " + name + " failed", {logging::text("error", what)});
    }
    // Dropping the sender is what wakes every join().
    ended.reset();
  });
  return Task(std::move(done));
}

}  // namespace talvo::clientd
