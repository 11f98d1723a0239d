/*
 * Drives the sync engine against the suite's server in two ways: whole passes through sync_once,
 * or a single plan through apply_ops. Both report to a Recorder and return a summary, while the
 * server helpers look straight into the server's data folder. apply_plan lists both trees first
 * and keeps them as locals for the whole run, since the operations point into them.
 */
#include "tests/support/engine_fixture.h"

#include <utility>

#include "sync/engine/listing.h"
#include "sync/engine/pass.h"
#include "sync/engine/plan.h"
#include "sync/local/scan.h"
#include "sync/transport/webdav.h"
#include "tests/support/trees.h"

namespace velto::test {

std::vector<Op> with_facts(std::vector<Op> plan, const RemoteTree& server, const LocalTree& local,
                           const Journal& journal) {
  for (Op& op : plan) {
    // A copy, so the three lookups don't depend on op.path, which is repointed on the way. When
    // several trees hold the path, the last lookup wins; the text is the same.
    const std::string path(op.path);
    if (const auto at = journal.find(path); at != journal.end()) {
      op.seen.journal = &at->second;
      op.path = at->first;
    }
    if (const auto at = local.find(path); at != local.end()) {
      op.seen.local = &at->second;
      op.path = at->first;
    }
    if (const auto at = server.find(path); at != server.end()) {
      op.seen.server = &at->second;
      op.path = at->first;
    }
  }
  return plan;
}

SyncConfig EngineSuite::config() const {
  SyncConfig c = server_->config_for(local_dir());
  c.intervalMs = 1000;
  return c;
}

std::string EngineSuite::on_server(std::string_view rel) const {
  return read_text(server_->data_path(rel));
}

bool EngineSuite::server_has(std::string_view rel) const {
  return present(server_->data_path(rel));
}

SyncSummary EngineSuite::pass(Recorder& recorder) {
  Result<SyncSummary> summary = sync_once(config(), recorder.reporter());
  EXPECT_TRUE(summary) << summary.error().message;
  // After a failure the empty summary counts no operations, so it is the expectation above that
  // fails the test.
  return summary ? *summary : SyncSummary{};
}

SyncSummary EngineSuite::pass() {
  Recorder quiet;
  return pass(quiet);
}

void EngineSuite::expect_up_to_date() {
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"Scanning…", "Up to date", "Idle"}));
  EXPECT_EQ(operations(s), 0u) << ::testing::PrintToString(recorder.ops);
}

SyncSummary EngineSuite::apply_plan(Recorder& recorder, const Journal& journal,
                                    std::vector<Op> plan, bool use_plan) {
  WebDavClient client = server_->client();
  Result<RemoteTree> server = list_remote_tree(client);
  EXPECT_TRUE(server) << server.error().message;
  if (!server) return {};
  const LocalTree local = list_local_tree(local_dir());
  // The flag decides, not whether `plan` is empty, so a test can also run a plan without
  // operations.
  plan = use_plan ? with_facts(std::move(plan), *server, local, journal)
                  : reconcile(*server, local, journal);
  Agreements agreements;
  const std::vector<std::string> no_excludes;
  PendingLog pending(local_dir());
  return apply_ops(client, local_dir(), std::move(plan), recorder.reporter(),
                   WorkBounds{journal, no_excludes, *server}, pending, agreements);
}

}  // namespace velto::test
