// A server whose certificate comes from a private authority, as a user meets it: the built
// binary against Apache over https, with an authority made for the test that no system trusts.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/dav_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// curl's reasons, as OpenSSL and curl word them.
const std::string UNKNOWN_ISSUER =
    "SSL certificate problem: unable to get local issuer certificate";
// The quoted host is the one curl was asked to reach, so it has to agree with the host that
// untrusted() writes into its sentence.
const std::string OTHER_HOST =
    "SSL: no alternative certificate subject name matches target host name '127.0.0.1'";

// The text expected after "✗ " from a failed login or run, and after "server:  " from status, so
// all three are held to the same wording. Every reason but OTHER_HOST gets the --ca-file advice.
std::string untrusted(const std::string& reason) {
  const std::string text = "the certificate of 127.0.0.1 cannot be verified (" + reason + "); ";
  // No authority file mends a certificate of another name.
  if (reason == OTHER_HOST) {
    return text +
           "it is not for that host name: write the server URL with a name the certificate is "
           "for";
  }
  return text +
         "if the server uses a private certificate authority, pass its certificate with "
         "--ca-file PATH (login stores it)";
}

// The end of a pass that starts from one_file_each_side(): up.txt goes up, down.txt comes down,
// and no other count moves. A file added there changes these numbers.
const std::string BOTH_WAYS = "✓ Done — ↑1 ↓1 +dir(0/0) −local 0 −remote 0 conflicts 0\n";

// Every test runs against a server that offers HTTP/2 and one that does not.
class TlsE2eTest : public test::BothProtocols<test::HttpsDavSuite> {
 protected:
  // The members are built before this body runs, so root_ already exists when cwd() is made below
  // it.
  TlsE2eTest() { fs::create_directories(cwd()); }

  // Every run gets its own home and configuration folder, so no test sees a real account.
  test::RunOptions options() const {
    test::RunOptions o = test::isolated_options(root_.path());
    // A relative --ca-file such as certs/ca.pem is looked up from this folder, so a test that
    // types one has to put the file below cwd().
    o.cwd = cwd();
    return o;
  }
  test::RunResult run(const std::vector<std::string>& args) const {
    return test::run_binary(args, options());
  }
  // `command` for the test account at `url` and the local folder, then `extra`.
  std::vector<std::string> with_account(const std::string& command, const std::string& url,
                                        const std::vector<std::string>& extra = {}) const {
    // No --ca-file is among these: a command built here meets an unknown issuer unless `extra`
    // names the authority.
    std::vector<std::string> args = {
        command,      "--server",          url,     "--email",           server_->email(),
        "--password", server_->password(), "--dir", local_dir().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  fs::path cwd() const { return root_ / "work"; }
  fs::path config_path() const { return test::default_config(root_.path()); }
  // The fixture does not create this folder, which lets tests check that a failed command leaves
  // it absent.
  fs::path local_dir() const { return root_ / "Drive"; }
  std::string authority() const { return server_->authority().string(); }

  // A file on each side, neither on the other yet.
  void one_file_each_side() const {
    // Both sides are emptied first, so the pass has just these two files to move, whatever was
    // there before.
    fs::remove_all(local_dir());
    server_->clear();
    test::write_text(local_dir() / "up.txt", "made here");
    server_->put_file("down.txt", "made on the server");
  }
  void expect_both_sides_agree() const {
    // Names and contents are compared as whole maps, so an extra file reported on either side
    // fails as well as a missing or altered one.
    const test::Files want = {{"down.txt", "made on the server"}, {"up.txt", "made here"}};
    EXPECT_EQ(test::files_below(local_dir()), want);
    EXPECT_EQ(test::files_below(server_->data_path()), want);
  }

  // Home, configuration, working folder and Drive all lie below it. GoogleTest builds a new
  // fixture object for each test, so a login stored by one test is not seen by the next.
  test::TempDir root_;
};
INSTANTIATE_TEST_SUITE_P(Apache, TlsE2eTest, test::BOTH_PROTOCOLS, test::protocol_name);

TEST_P(TlsE2eTest, ACertificateThatFailsVerificationEndsTheCommandAndChangesNothing) {
  const std::string url = server_->server_url();
  const std::string wrong = server_->wrong_host_url();
  server_->put_file("theirs.txt", "on the server");
  // Taken after the put and compared after every case, so a path that a failed command adds or
  // removes shows up, such as the folder Sub of the remote base case.
  const std::set<std::string> on_server = test::paths_below(server_->data_path());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Whether Drive holds mine.txt before the command. It also picks the check afterwards: the
    // folder unchanged, or still absent.
    bool local_folder_exists;
    // What is printed before the failure. It is empty with a remote base, where the command fails
    // before it announces the scan.
    std::string out;
    std::string reason;
  };
  // The cases for another host name pass the right authority, so the issuer is accepted and the
  // name is what fails. Without it, the reason would be the unknown issuer again.
  const Case cases[] = {
      {"login without the authority", with_account("login", url), false,
       "• Verifying credentials…\n", UNKNOWN_ISSUER},
      {"run into a missing folder without the authority", with_account("run", url), false,
       "• Scanning…\n", UNKNOWN_ISSUER},
      {"run into a folder with a file, below a remote base, without the authority",
       with_account("run", url, {"--remote-base", "Sub"}), true, "", UNKNOWN_ISSUER},
      {"login to another host name with the authority",
       with_account("login", wrong, {"--ca-file", authority()}), false,
       "• Verifying credentials…\n", OTHER_HOST},
      {"run against another host name with the authority",
       with_account("run", wrong, {"--ca-file", authority()}), true, "• Scanning…\n", OTHER_HOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the folder: the third leaves mine.txt behind, and the fourth expects no folder
    // at all.
    fs::remove_all(local_dir());
    if (c.local_folder_exists) test::write_text(local_dir() / "mine.txt", "mine");
    const test::RunResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "✗ " + untrusted(c.reason) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find(server_->password()), std::string::npos);
    EXPECT_FALSE(test::present(root_ / "xdg"));  // login wrote no configuration
    if (c.local_folder_exists) {
      EXPECT_EQ(test::paths_below(local_dir()), std::set<std::string>{"mine.txt"});
      EXPECT_FALSE(test::present(local_dir() / ".velto-sync"));
    } else {
      EXPECT_FALSE(test::present(local_dir()));
    }
    EXPECT_EQ(test::paths_below(server_->data_path()), on_server);
  }

  // Authorities given that did not issue it: those are named, not the flag that gave them.
  const std::string others = "/etc/ssl/certs/ca-certificates.crt";
  // Not every system has a bundle at this path, so this part is skipped where it is absent.
  if (fs::exists(others)) {
    const test::RunResult r = run(with_account("run", url, {"--ca-file", others}));
    EXPECT_EQ(r.err, "✗ the certificate of 127.0.0.1 cannot be verified (" + UNKNOWN_ISSUER +
                         "); the certificate authorities in " + others + " did not issue it\n");
    EXPECT_EQ(r.status, 1);
  }

  // status reports it as the answer of the server check, as it does any server error.
  const test::RunResult status = run(with_account("status", url));
  // Account, folder and server come from the flags, and the configuration path is printed although
  // nothing was stored there.
  EXPECT_EQ(status.out, "config:  " + config_path().string() + "\naccount: " + server_->email() +
                            " @ " + url + "\nfolder:  " + local_dir().string() +
                            " ⇄ (whole drive)\nlimits:  ↑ unlimited  ↓ unlimited\nserver:  " +
                            untrusted(UNKNOWN_ISSUER) + "\n");
  EXPECT_EQ(status.err, "");
  // A failed verification is a result that status reports on its normal output, while the same
  // reason ends login and run with status 1.
  EXPECT_EQ(status.status, 0);
}

TEST_P(TlsE2eTest, TrustingTheAuthorityByFlagASyncCarriesFilesBothWays) {
  one_file_each_side();
  const test::RunResult r =
      run(with_account("run", server_->server_url(), {"--ca-file", authority()}));
  // The two changes are one upload and one download. Only the start and the end are compared, so
  // lines between them are free to vary.
  EXPECT_TRUE(r.out.starts_with("• Scanning…\n• Applying 2 change(s)…\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with(BOTH_WAYS)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_both_sides_agree();
  EXPECT_FALSE(test::present(root_ / "xdg"));  // a flag is never written back
}

TEST_P(TlsE2eTest, LoginStoresTheAuthorityAbsoluteAndLaterCommandsUseIt) {
  one_file_each_side();
  fs::create_directories(cwd() / "certs");
  fs::copy_file(server_->authority(), cwd() / "certs" / "ca.pem");
  const std::string url = server_->server_url();
  // Typed as certs/ca.pem, the path must be stored as cwd()/certs/ca.pem.
  const std::string stored = (cwd() / "certs" / "ca.pem").string();

  const test::RunResult login = run(with_account("login", url, {"--ca-file", "certs/ca.pem"}));
  EXPECT_EQ(login.out, "• Verifying credentials…\n✓ Saved " + config_path().string() +
                           "\n  Syncing " + server_->email() + " ⇄ " + local_dir().string() + "\n");
  EXPECT_EQ(login.err, "");
  // The commands below take everything from the stored configuration, so going on after a failed
  // login would only add misleading failures.
  ASSERT_EQ(login.status, 0);
  // The whole file is compared: key order, indentation and the lack of a final newline count, and
  // intervalMs is written though no flag gave it. Values are inserted here without JSON escaping,
  // which holds while none contains a quote or backslash.
  EXPECT_EQ(test::read_text(config_path()),
            "{\n  \"serverUrl\": \"" + url + "\",\n  \"email\": \"" + server_->email() +
                "\",\n  \"password\": \"" + server_->password() + "\",\n  \"localDir\": \"" +
                local_dir().string() + "\",\n  \"intervalMs\": 30000,\n  \"caFile\": \"" + stored +
                "\"\n}");

  // From another folder, as a service or a cron job would start it.
  test::RunOptions elsewhere = options();
  // From here certs/ca.pem leads nowhere, since the copy lies in work/certs, so a path stored as
  // typed would make this run fail.
  elsewhere.cwd = root_.path();
  const test::RunResult pass = test::run_binary({"run"}, elsewhere);
  EXPECT_TRUE(pass.out.ends_with(BOTH_WAYS)) << pass.out;
  EXPECT_EQ(pass.err, "");
  EXPECT_EQ(pass.status, 0);
  expect_both_sides_agree();

  const test::RunResult status = test::run_binary({"status"}, elsewhere);
  EXPECT_TRUE(status.out.ends_with("\nserver:  reachable, authenticated\n")) << status.out;
  EXPECT_EQ(status.status, 0);
}

TEST_P(TlsE2eTest, AnAuthorityFileThatCannotBeUsedFailsClearlyAndChangesNothing) {
  fs::create_directories(cwd() / "certs");
  test::write_text(cwd() / "notes.txt", "not a certificate");
  const std::string url = server_->server_url();
  const std::string missing = (cwd() / "missing.pem").string();
  const std::string folder = (cwd() / "certs").string();
  const std::string notes = (cwd() / "notes.txt").string();
  server_->put_file("theirs.txt", "on the server");
  const std::set<std::string> on_server = test::paths_below(server_->data_path());
  struct Case {
    std::string name;
    std::string ca_file;  // as typed, relative to the working folder
    std::string error;
    bool reaches_curl;  // a file that can be read is only found unusable when curl loads it
  };
  // Each file is typed relative but reported absolute: missing.pem appears as cwd()/missing.pem.
  // The endings of the first two errors are the system's own texts for a missing file and for a
  // folder.
  const Case cases[] = {
      {"missing", "missing.pem",
       "cannot read the CA file " + missing + ": No such file or directory", false},
      {"a folder", "certs", "cannot read the CA file " + folder + ": Is a directory", false},
      {"not a certificate", "notes.txt",
       "cannot use the CA file " + notes + " (error setting certificate file: " + notes + ")",
       true},
  };
  for (const Case& c : cases) {
    // The list holds char pointers. Taking each as a std::string makes the comparison with "login"
    // below compare text, not addresses.
    for (const std::string command : {"login", "run"}) {
      SCOPED_TRACE(c.name + ", " + command);
      // Clears what an earlier round may have made, so a folder created by one command fails that
      // round alone.
      fs::remove_all(local_dir());
      const test::RunResult r = run(with_account(command, url, {"--ca-file", c.ca_file}));
      const std::string first_step =
          command == "login" ? "• Verifying credentials…\n" : "• Scanning…\n";
      // A missing file or a folder is refused before the first step is announced, while notes.txt
      // gets past that and fails after it.
      EXPECT_EQ(r.out, c.reaches_curl ? first_step : "");
      EXPECT_EQ(r.err, "✗ " + c.error + "\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(test::present(root_ / "xdg"));
      EXPECT_FALSE(test::present(local_dir()));
      EXPECT_EQ(test::paths_below(server_->data_path()), on_server);
    }
  }
}

}  // namespace
}  // namespace velto
