// SPDX-License-Identifier: MIT
// The mistakes a new user makes with the relay and its tools, each through
// the real binaries: what the tool prints (what failed, why, what to do) and
// the exit code of the one table every tool shares (docs/tools.md). The
// permission cases run the tool as another user (setpriv), which needs root;
// without root those that cannot be staged are skipped and say why.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "relay_harness.h"
#include "target_program.h"

namespace {

using namespace relay_process;

// Runs the relay and its tools with wrong options, paths and permissions and checks the exit code
// and the text on standard error. A Stage holds a running relay and the decoy files around it; the
// table's cases share one through the global `stage`, made and deleted by the suite's set-up and
// tear-down. Cases are written with placeholders, which Stage::fill turns into that run's paths in
// arguments, environment and expected messages alike, and as_user wraps a command to run under
// another uid. The two tests after the table build a Stage or relay of their own.
constexpr unsigned kNobody = 65534;    // the user the permission cases run as
constexpr unsigned kStranger = 4242;   // owns the socket that user may not use
constexpr unsigned kStatusGroup = 4243;  // a group the status socket is opened to

// The effective uid is what decides whether chown to a stranger and a switch of user will be
// allowed.
bool is_root() { return geteuid() == 0; }

// util-linux's setpriv, started by its path (children are exec'd without a PATH search).
std::string setpriv_path() {
    // Empty when neither path can be executed. The tests check for that before they call as_user
    // as root, which would otherwise put an empty program name first in the command.
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// argv run as `uid` (and `groups`, comma-separated) when root; as it is otherwise.
std::vector<std::string> as_user(unsigned uid, const std::vector<std::string>& argv, const std::string& groups = "") {
    // Without root the command stays as it is and runs as the tests' own user. That still suits
    // the read-only directory cases, since mode 0555 refuses an ordinary owner as well.
    if (!is_root()) return argv;
    std::vector<std::string> out = {setpriv_path(), "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid)};
    // setpriv wants to be told what to do with the supplementary groups when it changes the gid.
    // Clearing them also keeps root's groups from giving the other user access it should not have.
    out.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    // Ends setpriv's own options, so that the tool's --socket and the like are not taken for
    // setpriv's.
    out.push_back("--");
    for (const std::string& w : test_support::target_argv(argv)) out.push_back(w);
    return out;
}

// What the cases stand on: a running relay, and beside it the files a user
// mistakes for a socket. Made once; every path is in the relay's temporary
// directory, opened (0755) so that the other user can reach what it should.
struct Stage {
    // Owns the temporary directory that all the paths below lie in, so the Stage must live as long
    // as any of them is used.
    std::unique_ptr<Relay> relay;
    std::string dir, file, subdir, read_only, foreign_socket;
    // Stays open for the life of the Stage, which keeps the foreign socket listening; -1 means
    // there is nothing to close.
    int foreign_fd = -1;

    Stage() {
        relay = std::make_unique<Relay>();
        dir = relay->dir().path();
        chmod(dir.c_str(), 0755);
        file = dir + "/notes.txt";
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before any tool looks at it.
        std::ofstream(file) << "keep me\n";
        subdir = dir + "/sockets";
        mkdir(subdir.c_str(), 0755);
        read_only = dir + "/read-only";
        // No write bit for anyone, the owner included. Root is not held back by mode bits, which
        // is why the cases that use this directory run as the other user.
        mkdir(read_only.c_str(), 0555);
        foreign_socket = dir + "/foreign.sock";
        // Close-on-exec keeps the tools started later from inheriting the listening socket.
        foreign_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", foreign_socket.c_str());
        // The socket listens so that its permissions are the only thing in the way of a connect; a
        // socket that is merely bound would refuse even a user with access.
        if (bind(foreign_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(foreign_fd, 4) != 0)
            ADD_FAILURE() << "cannot stage " << foreign_socket << ": " << std::strerror(errno);
        // Connecting to a Unix socket on Linux needs write permission on its file, so 0600 shuts
        // out everyone but the owner and root. The mode is set explicitly because bind leaves it
        // to the umask.
        chmod(foreign_socket.c_str(), 0600);
        // Only root can give a file away. Otherwise the socket stays with the user running the
        // tests, and the case that relies on a foreign owner is skipped.
        if (is_root() && chown(foreign_socket.c_str(), kStranger, kStranger) != 0)
            ADD_FAILURE() << "chown " << foreign_socket << ": " << std::strerror(errno);
    }
    ~Stage() {
        // Closes the descriptor only; the socket's file stays in the relay's directory.
        if (foreign_fd >= 0) close(foreign_fd);
    }

    // {dir}, {relay}, {status} replaced in a case's text.
    std::string fill(std::string s) const {
        const std::pair<std::string, std::string> words[] = {
            {"{dir}", dir}, {"{relay}", relay->socket_path()}, {"{status}", relay->socket_path() + ".status"}};
        // Each word is replaced wherever it occurs, as some messages name {dir} twice. The search
        // starts again from the front after every replacement, so a value must not contain its own
        // placeholder or the loop would not end. With a relay at /t/r, "{status}" becomes
        // "/t/r.status".
        for (const auto& [word, value] : words)
            for (size_t at; (at = s.find(word)) != std::string::npos;) s.replace(at, word.size(), value);
        return s;
    }
};

// Null until the suite's set-up. The table of cases is built before that, when no path is known
// yet, which is why its texts carry placeholders.
Stage* stage = nullptr;

// self is whoever runs the tests; nobody is kNobody when that is root, and otherwise the same user
// as self.
enum class Who { self, nobody };

struct Mistake {
    const char* name;
    const char* what;  // the mistake, as the report's table says it
    // Separate from needs_root: the read-only directory cases ask for the other user but can also
    // run without root, while the foreign socket cases cannot.
    Who who;
    bool needs_root;   // staged only by root (a socket of another uid, a user who is not root)
    std::vector<std::string> argv;  // {dir}, {relay}, {status} filled in; argv[0] a binary's name
    // Added to the environment the test sets for each case; a key given here wins, and
    // placeholders in the values are filled in.
    std::map<std::string, std::string> env;
    int code;
    // A message is split into several pieces where a part in between varies from run to run, such
    // as the owner's uid.
    std::vector<std::string> says;  // each must be in standard error
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

// Gives the path of a tool's executable, or an empty string for one that was not built, which the
// test takes as a reason to skip.
std::string binary(const std::string& name) {
    if (name == "velmora-relay") return VELMORA_RELAY_BIN;
#ifdef VELMORA_PLAY_BIN
    if (name == "velmora-play") return VELMORA_PLAY_BIN;
#endif
#ifdef VELMORA_TOP_BIN
    if (name == "velmora-top") return VELMORA_TOP_BIN;
#endif
    return "";
}

const std::string long_path = "/tmp/" + std::string(103, 'p');  // 108 bytes: one past the address
const std::string me_as = "this process runs as uid ";

// The codes fall into four groups here: 1 when the relay cannot bind its socket, 2 for a bad
// command line (an overlong path counts as one), 3 when the engine's output directory cannot be
// used, and 4 when a tool cannot reach the relay. A new case needs a unique name of letters,
// digits and underscores, since it becomes part of the test's name.
std::vector<Mistake> mistakes() {
    // Used in the cases that need root, where the tool is certain to run as this uid; elsewhere
    // the expected text stops before the number.
    const std::string nobody = std::to_string(kNobody);
    return {
        {"socket_dir_missing", "relay: --socket in a directory that does not exist", Who::self, false,
         {"velmora-relay", "--socket", "{dir}/missing/sub/relay.sock"}, {}, 1,
         {"velmora-relay: bind {dir}/missing/sub/relay.sock: No such file or directory: directory {dir}/missing does "
          "not exist: create it or choose another --socket"}},
        {"socket_dir_unwritable", "relay: --socket in a directory it may not write", Who::nobody, false,
         {"velmora-relay", "--socket", "{dir}/read-only/relay.sock"}, {}, 1,
         {"velmora-relay: bind {dir}/read-only/relay.sock: Permission denied: directory {dir}/read-only (owner uid ",
          "mode 0555) is not writable; " + me_as, ": choose another --socket in a directory you may write"}},
        {"socket_is_regular_file", "relay: --socket names a regular file", Who::self, false,
         {"velmora-relay", "--socket", "{dir}/notes.txt"}, {}, 1,
         {"velmora-relay: bind {dir}/notes.txt: Address already in use: {dir}/notes.txt is a regular file, not a "
          "socket: choose another --socket or remove it"}},
        {"socket_is_directory", "relay: --socket names a directory", Who::self, false,
         {"velmora-relay", "--socket", "{dir}/sockets"}, {}, 1,
         {"velmora-relay: bind {dir}/sockets: Address already in use: {dir}/sockets is a directory, not a socket: "
          "give a path inside it ({dir}/sockets/velmora-relay) or choose another --socket"}},
        {"relay_bad_option", "relay: an option it does not take", Who::self, false,
         {"velmora-relay", "--socket", "{dir}/x.sock", "--verbose"}, {}, 2,
         {"velmora-relay: unknown option '--verbose'\nusage: velmora-relay ", "Try 'velmora-relay --help'.\n"}},
        {"relay_missing_value", "relay: an option without its value", Who::self, false,
         {"velmora-relay", "--max-clients"}, {}, 2,
         {"velmora-relay: --max-clients needs a value\nusage: velmora-relay ", "Try 'velmora-relay --help'.\n"}},
        {"relay_bad_value", "relay: a value out of range", Who::self, false,
         {"velmora-relay", "--max-clients", "0"}, {}, 2,
         {"velmora-relay: --max-clients: must be a whole number from 1 to 100000, not '0'\n"}},
        {"relay_bad_status_mode", "relay: --status-mode not an octal mode", Who::self, false,
         {"velmora-relay", "--status-mode", "rw-rw----"}, {}, 2,
         {"velmora-relay: --status-mode: must be an octal mode from 0000 to 0777 (e.g. 0660), not 'rw-rw----'\n"}},
        {"relay_unknown_group", "relay: --status-group that does not exist", Who::self, false,
         {"velmora-relay", "--status-group", "no-such-group-here"}, {}, 2,
         {"velmora-relay: --status-group: no group 'no-such-group-here' (give a group's name or number)\n"}},
        {"relay_path_too_long", "relay: a socket path over 107 bytes", Who::self, false,
         {"velmora-relay", "--socket", long_path}, {}, 2,
         {"velmora-relay: --socket: path too long (108 bytes, at most 107): " + long_path + "\n"}},
        {"engine_output_dir_missing", "relay: AAUDIO_HOST_OUTPUT_DIR does not exist", Who::self, false,
         {"velmora-relay", "--socket", "{dir}/engine.sock"}, {{"AAUDIO_HOST_OUTPUT_DIR", "{dir}/no-such-dir"}}, 3,
         {"velmora-relay: AAUDIO_HOST_OUTPUT_DIR={dir}/no-such-dir: No such file or directory: the host engine "
          "writes each output stream's WAV file there; point AAUDIO_HOST_OUTPUT_DIR at a writable directory or "
          "unset it"}},
        {"engine_output_dir_unwritable", "relay: AAUDIO_HOST_OUTPUT_DIR it may not write", Who::nobody, false,
         {"velmora-relay", "--socket", "{dir}/engine.sock"}, {{"AAUDIO_HOST_OUTPUT_DIR", "{dir}/read-only"}}, 3,
         {"velmora-relay: AAUDIO_HOST_OUTPUT_DIR={dir}/read-only: cannot write there: Permission denied (owner uid ",
          "mode 0555; the relay runs as uid ", "point AAUDIO_HOST_OUTPUT_DIR at a writable directory"}},
        {"client_at_directory", "client: --socket names a directory", Who::self, false,
         {"velmora-play", "--tone", "--socket", "{dir}/sockets"}, {}, 4,
         {"velmora-play: {dir}/sockets is a directory, not a socket: give the relay's socket (e.g. "
          "{dir}/sockets/velmora-relay)\n"}},
        {"client_at_regular_file", "client: --socket names a regular file", Who::self, false,
         {"velmora-play", "--tone", "--socket", "{dir}/notes.txt"}, {}, 4,
         {"velmora-play: {dir}/notes.txt is a regular file, not a socket: give the relay's socket (the path "
          "velmora-relay --socket listens on)\n"}},
        {"client_at_status_socket", "client: --socket names the status socket", Who::self, false,
         {"velmora-play", "--tone", "--socket", "{status}"}, {}, 4,
         {"velmora-play: {status} is the relay's status socket (for velmora-top), not the socket clients connect "
          "to: give the relay's socket ({relay})\n"}},
        {"client_dir_missing", "client: --socket in a directory that does not exist", Who::self, false,
         {"velmora-play", "--tone", "--socket", "{dir}/gone/relay.sock"}, {}, 4,
         {"velmora-play: relay not running: nothing listens at {dir}/gone/relay.sock (No such file or directory: "
          "directory {dir}/gone does not exist)\n"}},
        {"client_path_too_long", "client: a socket path over 107 bytes", Who::self, false,
         {"velmora-play", "--tone", "--socket", long_path}, {}, 2,
         {"velmora-play: socket path too long (108 characters, at most 107): " + long_path + "\n"}},
        {"client_socket_of_another_uid", "client: a socket of another uid, mode 0600", Who::nobody, true,
         {"velmora-play", "--tone", "--socket", "{dir}/foreign.sock"}, {}, 4,
         {"velmora-play: cannot connect to {dir}/foreign.sock: Permission denied: the socket has owner uid " +
          std::to_string(kStranger) + ", group " + std::to_string(kStranger) + ", mode 0600; " + me_as + nobody +
          ": its owner may chmod 0666 it, or run this as the owner\n"}},
        {"top_status_of_another_uid", "velmora-top: the relay's status socket (0600) as another uid", Who::nobody,
         true, {"velmora-top", "-1", "--socket", "{relay}"}, {}, 4,
         {"velmora-top: cannot connect to {status}: Permission denied: the socket has owner uid 0, group 0, mode "
          "0600; " + me_as + nobody + ": start velmora-relay with --status-mode 0660 --status-group GROUP (a "
          "group of this user), or run this as the relay's user\n"}},
        {"dump_status_of_another_uid", "relay --dump: the status socket (0600) as another uid", Who::nobody, true,
         {"velmora-relay", "--dump", "--socket", "{relay}"}, {}, 4,
         {"velmora-relay: cannot connect to {status}: Permission denied: the socket has owner uid 0, group 0, mode "
          "0600; " + me_as + nobody + ": start velmora-relay with --status-mode 0660 --status-group GROUP"}},
        {"top_no_relay", "velmora-top: no relay at the path", Who::self, false,
         {"velmora-top", "-1", "--socket", "{dir}/none.sock"}, {}, 4,
         {"velmora-top: cannot connect to {dir}/none.sock.status: No such file or directory (is velmora-relay "
          "running with its status socket?)\n"}},
        {"dump_no_relay", "relay --dump: no relay at the path", Who::self, false,
         {"velmora-relay", "--dump", "--socket", "{dir}/none.sock"}, {}, 4,
         {"velmora-relay: cannot connect to {dir}/none.sock.status: No such file or directory (is velmora-relay "
          "running with its status socket?)\n"}},
    };
}

class Mistakes : public ::testing::TestWithParam<Mistake> {
protected:
    // Once for the whole table, so the cases share one relay and must leave it and the files as
    // they found them.
    static void SetUpTestSuite() { stage = new Stage; }
    static void TearDownTestSuite() {
        delete stage;
        // Leaves a null pointer, not a dangling one, after the tear-down.
        stage = nullptr;
    }
};

TEST_P(Mistakes, SayWhatFailedWhyAndWhatToDo) {
    const Mistake& m = GetParam();
    ASSERT_TRUE(stage->relay->started()) << stage->relay->log();
    if (m.needs_root && !is_root()) GTEST_SKIP() << "needs root: a socket of another uid and a second user";
    std::vector<std::string> argv;
    for (const std::string& a : m.argv) argv.push_back(stage->fill(a));
    // The table holds a tool's plain name. It has to become a path before as_user wraps the
    // command, because after that argv[0] is setpriv.
    argv[0] = binary(argv[0]);
    if (argv[0].empty()) GTEST_SKIP() << m.argv[0] << " is not in this build";
    // Matters only for root: without it as_user adds no wrapper, and setpriv is not needed.
    if (m.who == Who::nobody && is_root() && setpriv_path().empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    if (m.who == Who::nobody) argv = as_user(kNobody, argv);
    std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", ""}};
    // Laid over the default above, so a case that names the same variable replaces it.
    for (const auto& [k, v] : m.env) env[k] = stage->fill(v);
    const auto r = test_support::run(argv, env);
    EXPECT_EQ(r.code, m.code) << r.err;
    // Each piece may stand anywhere in the output, and their order is not checked. A piece ending
    // in a newline also pins down the end of its line.
    for (const std::string& text : m.says) EXPECT_NE(r.err.find(stage->fill(text)), std::string::npos) << r.err;
    if (m.who == Who::nobody && !is_root()) {  // the uid in the message is the one the tool ran as
        EXPECT_NE(r.err.find(me_as + std::to_string(getuid())), std::string::npos) << r.err;
    }
    // A sanitizer can report in a run whose exit code and message are both as expected, so its
    // output is looked for separately.
    EXPECT_FALSE(test_support::has_sanitizer_report(r.err)) << r.err;
    // The table of the report: the mistake, the exit code, the first line said.
    std::printf("| %s | %d | `%s` |\n", m.what, r.code, r.err.substr(0, r.err.find('\n')).c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, Mistakes, ::testing::ValuesIn(mistakes()),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing a mistake touched was changed: the file is kept, no socket is left.
TEST(MistakesLeaveNoTrace, TheFileAndDirectoriesAreAsTheyWere) {
    // A Stage of its own, so the result does not depend on what the cases of the table did to
    // theirs.
    Stage here;
    const auto r = test_support::run({VELMORA_RELAY_BIN, "--socket", here.file});
    EXPECT_EQ(r.code, 1) << r.err;
    std::ifstream in(here.file);
    std::string text;
    // Drops the newline, so the staged "keep me\n" compares as "keep me".
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    EXPECT_EQ(test_support::count_dir(here.read_only), 0u);
}

// The remedy works: with --status-mode 0660 --status-group G a user of G
// who is not the relay's reads the status socket.
TEST(StatusSocketAccess, ModeAndGroupLetAnotherUserRunVelmoraTop) {
#ifndef VELMORA_TOP_BIN
    GTEST_SKIP() << "velmora-top is not in this build";
#else
    if (!is_root()) GTEST_SKIP() << "needs root: the relay and velmora-top as two users";
    if (setpriv_path().empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    RelayOptions opts;
    // Passed as a number, since the group need not have a name on the machine.
    opts.extra_args = {"--status-mode", "0660", "--status-group", std::to_string(kStatusGroup)};
    Relay relay{opts};
    ASSERT_TRUE(relay.started()) << relay.log();
    // The other user has to be able to pass through the directory; otherwise both runs below would
    // fail whatever the socket's own mode.
    chmod(relay.dir().path().c_str(), 0755);
    const std::string status = relay.socket_path() + ".status";
    struct stat st;
    ASSERT_EQ(lstat(status.c_str(), &st), 0);
    // The mask leaves out the file type bits. An exact 0660 also shows that the umask took nothing
    // away: 022 would have left 0640.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, kStatusGroup);

    // uid and gid are both 65534 and 4243 is the one supplementary group, so access can come only
    // from the socket's group bits.
    const auto member = test_support::run(
        as_user(kNobody, {VELMORA_TOP_BIN, "-1", "--socket", relay.socket_path()}, std::to_string(kStatusGroup)));
    EXPECT_EQ(member.code, 0) << member.err;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // starts-with test.
    EXPECT_EQ(member.out.rfind("SERIAL", 0), 0u) << member.out;
    // The same user without the group. That is the only difference from the run above, so the
    // refusal shows that the group is what opened the socket.
    const auto stranger = test_support::run(as_user(kNobody, {VELMORA_TOP_BIN, "-1", "--socket", relay.socket_path()}));
    EXPECT_EQ(stranger.code, 4) << stranger.err;
    EXPECT_NE(stranger.err.find("group " + std::to_string(kStatusGroup) + ", mode 0660"), std::string::npos)
        << stranger.err;
#endif
}

}  // namespace
