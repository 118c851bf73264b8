#include "src/startup.h"

#include <build_settings.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/os_error.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "framework/plugins/dialog.h"
#include "framework/plugins/fs.h"
#include "framework/plugins/opener.h"
#include "framework/plugins/os.h"
#include "framework/plugins/process.h"
#include "framework/plugins/store.h"
#include "framework/plugins/updater.h"
#include "framework/plugins/upload.h"
#include "platform/secret_store/secret_store.h"
#include "src/dispatcher.h"
#include "src/documents.h"
#include "src/email/commands.h"
#include "src/email/state.h"
#include "src/zavuzu/commands.h"
#include "src/zavuzu/state.h"

namespace app {
namespace {

[[noreturn]] void fatal(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<base::Result<framework::AppContext>> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result.emplace(config::build_context(config::compiled_inputs()));
  return nullptr;
}

/// Builds the application context on a thread with an 8 MiB stack and waits for it.
framework::AppContext build_context_on_thread() {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + base::os_error_with_code(rc));
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    fatal((job.result ? job.result->error() : std::string("no result")) + "\nfailed to build the application context");
  }
  return std::move(job.result->value());
}

}  // namespace

void run() {
  // Test runs of a development build keep secrets in their own session keyring, away from the
  // user's persistent keyring. A release build has no such switch.
  if (build_settings::kDevelopment && std::getenv("QUENDRA_TEST_SESSION_KEYRING_ONLY")) {
    platform::secret_store::use_session_keyring_only(true);
  }

  // 1-2. The portal conversation under its first-come, first-served lock.
  auto client = zavuzu::ZavuzuClient::create();
  if (auto* e = std::get_if<zavuzu::ZavuzuError>(&client)) {
    fatal("failed to initialize ZAVUZU client: " + std::string(zavuzu::code_name(e->code)) + ": " + e->message);
  }
  auto zavuzu_state = std::make_shared<zavuzu::ZavuzuState>(std::move(std::get<zavuzu::ZavuzuClient>(client)));

  // 3. The TLS layer's process-wide provider, before any thread that opens a connection exists.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  // 4-5. The application description and its plug-ins, in their fixed order.
  framework::AppBuilder builder;
  builder.plugin(framework::plugins::make_process_plugin())
      .plugin(framework::plugins::make_updater_plugin())
      .plugin(framework::plugins::make_opener_plugin())
      .plugin(framework::plugins::make_dialog_plugin())
      .plugin(framework::plugins::make_os_plugin())
      .plugin(framework::plugins::make_fs_plugin())
      .plugin(framework::plugins::make_upload_plugin())
      .plugin(framework::plugins::make_store_plugin());

  // 6. Shared state, before any command can arrive.
  builder.manage(zavuzu_state);
  builder.manage(std::make_shared<email::EmailState>());

  // 7. The dispatcher and an empty set-up step.
  auto handlers = std::make_shared<CommandHandlers>();
  zavuzu::commands::install(*handlers);
  email::commands::install(*handlers);
  documents::install(*handlers);
  builder.invoke_handler(Dispatcher(handlers));
  builder.setup([](const framework::AppHandle&) { return base::Result<void>(); });

  // 8. The application context, on its own thread.
  framework::AppContext context = build_context_on_thread();

  // 9-10. Build and run; the process ends inside the loop.
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while running the application: " + app.error());
  const int code = (*app)->run();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace app
