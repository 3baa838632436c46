#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/shell/app_folders.h"
#include "app/shell/shell_test_support.h"
#include "platform/crypto/sha256.h"
#include "ui/host_gtk/host.h"

namespace app::shell {
namespace {

using testing::InProcessPrimary;
using testing::TestHome;
using testing::kProgram;
using testing::runProgram;

// A listening activation socket at `path` that no server of ours answers on (-1 when it
// could not be made).
int listeningAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    ADD_FAILURE() << "listen at " << path << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A raw client: one message out, the reply back ("" when the server closed without one).
std::string rawExchange(const std::string& path, const std::vector<std::uint8_t>& message) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    return "";
  }
  EXPECT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  char reply[64];
  const ssize_t n = recv(fd, reply, sizeof reply, 0);
  close(fd);
  return n > 0 ? std::string(reply, static_cast<std::size_t>(n)) : std::string();
}

std::string replyWith(std::uint8_t status) {
  return std::string("QZACK001\x01\x00", 10) + static_cast<char>(status) + std::string(1, '\0');
}

class ActivationServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.file("root").c_str(), 0700), 0);
    root_ = dir_.file("root");
    identity_ = computeInstanceIdentity(kApplicationIdentifier, root_);
    guard_.identity = identity_;
    auto lease = acquireInstanceLease(root_);
    ASSERT_TRUE(lease && !lease->heldElsewhere);
    ASSERT_TRUE(startActivationServer(guard_, *lease, dir_.file("s.sock")));
  }
  void TearDown() override { releaseSingleInstance(guard_); }

  std::vector<std::uint8_t> request(std::vector<std::string> args = {}, std::string_view cwd = "") {
    return buildActivationRequest(identity_, cwd, args).value();
  }

  testing_support::TempDir dir_;
  std::string root_;
  InstanceIdentity identity_{};
  SingleInstanceGuard guard_;
};

TEST_F(ActivationServerTest, AnEmptyRequestOfTheRightIdentityIsAcceptedAndMarksTheActivationPending) {
  const auto message = request();
  ASSERT_EQ(message.size(), 82u);
  EXPECT_EQ(rawExchange(guard_.socketPath, message), replyWith(1));
  std::lock_guard hold(guard_.lock);
  EXPECT_TRUE(guard_.activationPending);
}

TEST_F(ActivationServerTest, BadRequestsAreAnsweredIncompatibleOrMalformedAndTheServerGoesOn) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::uint8_t status;
  };
  const Case cases[] = {
      {"another identity", [](auto& m) { m[10] ^= 1; }, 3},
      {"version 2", [](auto& m) { m[8] = 2; }, 3},
      {"another magic", [](auto& m) { m[0] = 'X'; }, 4},
      {"payload length one short", [](auto& m) { m[78] = static_cast<std::uint8_t>(m[78] - 1); }, 4},
      {"81 bytes", [](auto& m) { m.resize(81); }, 4},
      {"bytes after the arguments", [](auto& m) {
         m.push_back(0);
         m[78] = static_cast<std::uint8_t>(m[78] + 1);
       }, 4},
      {"invalid UTF-8 argument", [](auto& m) { m.back() = 0xFF; }, 4},
  };
  for (const Case& c : cases) {
    auto message = request({"orvane", "x"});
    c.change(message);
    EXPECT_EQ(rawExchange(guard_.socketPath, message), replyWith(c.status)) << c.what;
  }
  // A message longer than 65,536 bytes does not fit the server's read: it is dropped unanswered,
  // and the server goes on.
  auto oversize = request({"orvane", "x"});
  oversize.resize(65'537);
  EXPECT_EQ(rawExchange(guard_.socketPath, oversize), "");
  // One of exactly 65,536 bytes is read and checked (here: bytes after its arguments).
  auto atLimit = request();
  atLimit.resize(65'536);
  const std::uint32_t atLimitPayload = 65'536 - 82;
  for (int i = 0; i < 4; ++i) atLimit[78 + i] = static_cast<std::uint8_t>(atLimitPayload >> (8 * i));
  EXPECT_EQ(rawExchange(guard_.socketPath, atLimit), replyWith(4));
  // A 4,097-byte argument, written by hand since the builder refuses it.
  std::vector<std::uint8_t> big = request();
  const std::uint32_t length = 4097, payload = 4 + 4097;
  big[74] = 1;
  for (int i = 0; i < 4; ++i) big[78 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
  for (int i = 0; i < 4; ++i) big.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  big.insert(big.end(), length, 'a');
  EXPECT_EQ(rawExchange(guard_.socketPath, big), replyWith(4));
  {
    std::lock_guard hold(guard_.lock);
    EXPECT_FALSE(guard_.activationPending);
  }
  EXPECT_EQ(rawExchange(guard_.socketPath, request({"orvane", "--x"}, "/w")), replyWith(1));
}

TEST_F(ActivationServerTest, AStoppingPrimaryAnswersBusyAndASecondStopDoesNothing) {
  {
    std::lock_guard hold(guard_.lock);
    guard_.stopping = true;
  }
  EXPECT_EQ(rawExchange(guard_.socketPath, request()), replyWith(2));
  stopActivationPipeServer(guard_);
  EXPECT_FALSE(guard_.server.joinable());
  stopActivationPipeServer(guard_);  // nothing left to stop
  const auto r = exchangeActivation(guard_.socketPath, request());
  EXPECT_EQ(r.kind, ExchangeResult::Kind::retry);  // the socket exists, nobody listens
}

TEST_F(ActivationServerTest, AClientThatNeverSendsCannotHoldTheServer) {
  const int silent = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, guard_.socketPath.data(), guard_.socketPath.size());
  ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const auto r = exchangeActivation(guard_.socketPath, request(), 10'000);
  EXPECT_EQ(r.kind, ExchangeResult::Kind::answered);
  EXPECT_EQ(r.status, ActivationStatus::accepted);
  close(silent);
}

// A signal that lands on the server thread while it reads a request interrupts the read; the
// request is still read and answered.
TEST_F(ActivationServerTest, ASignalDuringTheReadOfARequestDoesNotDropIt) {
  struct sigaction interrupt {}, previous {};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = SA_RESTART;  // a read with a receive time-out is never restarted anyway
  ASSERT_EQ(sigaction(SIGURG, &interrupt, &previous), 0);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, guard_.socketPath.data(), guard_.socketPath.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The server takes the connection and waits for its message while the signals arrive.
  for (int i = 0; i < 20; ++i) {
    pthread_kill(guard_.server.native_handle(), SIGURG);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto message = request({"orvane"});
  const ssize_t sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  char reply[64];
  const ssize_t n = sent > 0 ? recv(fd, reply, sizeof reply, 0) : -1;
  close(fd);
  sigaction(SIGURG, &previous, nullptr);
  EXPECT_EQ(sent, static_cast<ssize_t>(message.size()));
  EXPECT_EQ(n > 0 ? std::string(reply, static_cast<std::size_t>(n)) : std::string(), replyWith(1));
}

// The user the other end of a socket runs as, in the tests of the peer checks (they need root to
// become that user).
constexpr uid_t kOtherUser = 65534;

// Starts `body` in a child process as kOtherUser; the child exits with what it returns.
template <typename Body>
pid_t startAsOtherUser(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      _exit(90);
    _exit(body());
  }
  return child;
}

// The child's exit status, or -1 when it did not exit.
int exitStatusOf(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

template <typename Body>
int asOtherUser(Body body) {
  return exitStatusOf(startAsOtherUser(body));
}

// Another user who can reach the socket (its mode opened up here) is dropped unanswered, and
// nothing is activated; the server then answers its own user as before.
TEST_F(ActivationServerTest, AnotherUsersRequestIsDroppedUnanswered) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(guard_.socketPath.c_str(), 0666), 0);
  const auto message = request();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, guard_.socketPath.data(), guard_.socketPath.size());
  // 0: closed without a reply; 1: answered; 2: could not reach the socket.
  const int outcome = asOtherUser([&] {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) return 0;
    char reply[64];
    return recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0;
  });
  EXPECT_EQ(outcome, 0);
  {
    std::lock_guard hold(guard_.lock);
    EXPECT_FALSE(guard_.activationPending);
  }
  EXPECT_EQ(rawExchange(guard_.socketPath, message), replyWith(1));
}

// A socket served by another user is not our primary, whatever it answers: the launch takes it
// as unresponsive and sends it nothing.
TEST(SecondLaunch, AServerOfAnotherUserIsUnresponsiveAndGetsNoRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  testing_support::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.file("other.sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const std::string accepted = replyWith(1);
  // Answers "accepted" to one connection; exits 0 when that connection sent nothing.
  const pid_t child = startAsOtherUser([&] {
    close(ready[0]);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
      return 3;
    (void)!write(ready[1], "r", 1);
    const int client = accept(fd, nullptr, nullptr);
    if (client < 0) return 4;
    static char request[kActivationMaxBytes];
    const ssize_t n = recv(client, request, sizeof request, 0);
    (void)send(client, accepted.data(), accepted.size(), MSG_NOSIGNAL);
    return n > 0 ? 1 : 0;
  });
  close(ready[1]);
  char byte = 0;
  const bool listening = child > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  ExchangeResult r{ExchangeResult::Kind::retry};
  if (listening) r = exchangeActivation(path, buildActivationRequest(InstanceIdentity{}, "", {}).value(), 10'000);
  const int exited = exitStatusOf(child);
  ASSERT_TRUE(listening) << "the other user's server did not listen";
  EXPECT_EQ(r.kind, ExchangeResult::Kind::failed);
  EXPECT_EQ(r.failure, ActivationFailure::primaryUnresponsive);
  EXPECT_EQ(exited, 0) << "the request reached a server of another user";
}

TEST(ActivationRequest, TheBuilderRefusesWhatTheServerWouldRefuse) {
  const InstanceIdentity id{};
  EXPECT_EQ(buildActivationRequest(id, "", std::vector<std::string>(65, "a")).error(), Error::TooManyArguments);
  EXPECT_EQ(buildActivationRequest(id, std::string(4097, 'w'), {}).error(), Error::WorkingDirectoryTooLarge);
  EXPECT_EQ(buildActivationRequest(id, "\xFF", {}).error(), Error::InvalidWorkingDirectory);
  EXPECT_EQ(buildActivationRequest(id, "", std::vector<std::string>{std::string(4097, 'a')}).error(),
            Error::ArgumentTooLarge);
  EXPECT_EQ(buildActivationRequest(id, "", std::vector<std::string>{"\xC3"}).error(), Error::InvalidArgument);
  EXPECT_EQ(buildActivationRequest(id, "", std::vector<std::string>(9, std::string(4000, 'a'))).error(),
            Error::ArgumentsTooLarge);
  EXPECT_EQ(buildActivationRequest(id, "", std::vector<std::string>(8, std::string(4096, 'a'))).value().size(),
            82u + 8 * 4100);
}

TEST(ActivationSocket, ThePathDependsOnTheStateRootAndFallsBackToAPrivateFolder) {
  testing_support::TempDir dir;
  Environment env{{{"XDG_RUNTIME_DIR", dir.path()}}};
  ASSERT_TRUE(activationSocketPath(env, "/a")) << errorName(activationSocketPath(env, "/a").error());
  const auto a = activationSocketPath(env, "/a").value();
  const auto b = activationSocketPath(env, "/b").value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(dir.path() + "/orvane-", 0), 0u) << a;
  EXPECT_EQ(a.size(), dir.path().size() + 1 + 7 + 64 + 5);
  // The fallback folder, under a short temp folder so the socket path fits.
  std::string shortTmp = "/tmp/oXXXXXX";
  ASSERT_NE(mkdtemp(shortTmp.data()), nullptr);
  Environment fallback{{{"TMPDIR", shortTmp}}};
  ASSERT_TRUE(activationSocketPath(fallback, "/a")) << errorName(activationSocketPath(fallback, "/a").error());
  const auto c = activationSocketPath(fallback, "/a").value();
  const std::string folder = shortTmp + "/orvane-" + std::to_string(geteuid());
  EXPECT_EQ(c.rfind(folder + "/orvane-", 0), 0u) << c;
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others could write into is refused rather than trusted, and so is a link.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(activationSocketPath(fallback, "/a").error(), Error::DirectoryUnavailable);
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), folder.c_str()), 0);
  EXPECT_EQ(activationSocketPath(fallback, "/a").error(), Error::DirectoryUnavailable);
  unlink(folder.c_str());
  rmdir(shortTmp.c_str());
  // A long folder makes a path over the 107 bytes a socket address holds.
  Environment longer{{{"TMPDIR", dir.path()}}};
  EXPECT_EQ(activationSocketPath(longer, "/a").error(), Error::NameTooLong);
  Environment deep{{{"XDG_RUNTIME_DIR", "/" + std::string(40, 'x')}}};
  EXPECT_EQ(activationSocketPath(deep, "/a").error(), Error::NameTooLong);
}

TEST(SecondLaunch, TheRealProgramHandsItsLaunchToThePrimaryAndEndsQuietly) {
  TestHome home;
  StartupContext context;
  context.environment = home.env;
  context.executablePath = home.executable();
  std::vector<std::string> log;
  context.onFinished = [&log](AppShellState& shell) { log = shell.startup->nullPlatform->operationLog; };
  InProcessPrimary primary(context);
  ASSERT_TRUE(primary.waitComposed()) << primary.stop();

  auto launched = runProgram(kProgram, {"--flag"}, home.env);
  EXPECT_EQ(launched.exitCode, 0) << launched.err;
  EXPECT_EQ(launched.out + launched.err, "");
  // The primary's effects wake takes the activation and brings window 1 forward.
  bool pending = true;
  for (int i = 0; i < 500 && pending; ++i) {
    {
      std::lock_guard hold(primary.shell().instance.lock);
      pending = primary.shell().instance.activationPending;
    }
    if (pending) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(pending);
  for (const char* word : {"1 ", "true"}) {
    Environment env = home.env;
    env.set("ORVANE_DEV_REQUIRE_PRIMARY", word);
    auto r = runProgram(kProgram, {}, env);
    EXPECT_EQ(r.exitCode, 0) << word << ": " << r.err;
  }
  Environment strict = home.env;
  strict.set("ORVANE_DEV_REQUIRE_PRIMARY", "1");
  auto refused = runProgram(kProgram, {}, strict);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "DevelopmentInstanceAlreadyRunning\n");

  // Another state root is another instance: it becomes a primary itself (and, with no display
  // in its environment, cannot create its host).
  Environment other = home.env;
  other.set("XDG_DATA_HOME", home.dir.file("other"));
  other.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  auto own = runProgram(kProgram, {}, other);
  EXPECT_EQ(own.exitCode, 1);
  EXPECT_EQ(own.err, "CreateFailed\n");
  EXPECT_EQ(primary.stop(), "");
  // Focus, then show of window 1, after the start.
  std::size_t focus = log.size(), show = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == "focusWindow 1 -> Success" && focus == log.size()) focus = i;
    if (log[i] == "showWindow 1 -> Success" && focus != log.size() && show == log.size()) show = i;
  }
  EXPECT_LT(focus, log.size());
  EXPECT_LT(show, log.size());
}

TEST(SecondLaunch, AgainstAStoppingPrimaryItRetriesAndBecomesThePrimaryOnceTheLockIsFree) {
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  StartupContext context;
  context.environment = home.env;
  InProcessPrimary primary(context);
  ASSERT_TRUE(primary.waitComposed()) << primary.stop();
  SingleInstanceGuard& guard = primary.shell().instance;
  {
    std::lock_guard hold(guard.lock);
    guard.stopping = true;
  }
  auto launch = std::async(std::launch::async, [&] { return runProgram(kProgram, {}, home.env); });
  // Bounded, so that a primary that never answers busy fails the test instead of hanging it.
  for (int i = 0; i < 6000 && guard.busyAnswers.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(guard.busyAnswers.load(), 0u) << "the stopping primary never answered busy";
  EXPECT_EQ(primary.stop(), "");
  auto r = launch.get();
  // It went on as the primary: past the single instance, to the host it cannot create here.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "CreateFailed\n");
}

// What the message box of a failed launch showed on the display, read from the dialog itself
// and then answered with its button.
struct ShownBox {
  std::string title;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  int shown = 0;
};

gboolean answerLaunchBox(gpointer data) {
  auto* seen = static_cast<ShownBox*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* box = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) box = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  if (box == nullptr) return G_SOURCE_CONTINUE;  // not up yet
  ++seen->shown;
  seen->title = gtk_window_get_title(GTK_WINDOW(box));
  gchar* text = nullptr;
  g_object_get(box, "text", &text, "message-type", &seen->type, nullptr);
  seen->text = text != nullptr ? text : "";
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(box), 100);
  return G_SOURCE_REMOVE;
}

// A launch that could not be handed to the running instance says why in a message box of its
// own, captioned "Orvane" with the error icon, and ends once it is dismissed.
TEST(LaunchFailureBox, EachStatusShowsItsTextUntilItIsDismissed) {
  ASSERT_TRUE(ui::host_gtk::HostOpenDisplay());
  struct Case {
    ActivationFailure status;
    const char* text;
  };
  const Case kCases[] = {
      {ActivationFailure::startupFailed,
       "Orvane could not start. Try again. If the problem continues, check the application log."},
      {ActivationFailure::incompatible, "Another Orvane version is already running. Quit it before opening this version."},
      {ActivationFailure::primaryUnresponsive,
       "Orvane is already running but could not be activated. Return to the running app or quit it and try again."},
      {ActivationFailure::rejected, "Orvane is already running and rejected this launch request."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(activationFailureWord(c.status));
    ShownBox seen;
    g_idle_add(&answerLaunchBox, &seen);
    reportActivationFailure(c.status);
    EXPECT_EQ(seen.shown, 1);
    EXPECT_EQ(seen.title, "Orvane");
    EXPECT_EQ(seen.text, c.text);
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
  }
  // With a cause, the box names it below the status's text.
  const std::string cause = "cannot open the lock /x/.orvane-instance.lock: Read-only file system";
  ShownBox seen;
  g_idle_add(&answerLaunchBox, &seen);
  reportActivationFailure(ActivationFailure::startupFailed, cause);
  EXPECT_EQ(seen.shown, 1);
  EXPECT_EQ(seen.text, std::string(kCases[0].text) + "\n\n" + cause);
}

TEST(SecondLaunch, APrimaryThatNeverAnswersEndsTheLaunchAfterItsDeadline) {
  TestHome home;
  // A primary that takes the lock and the socket and never answers.
  const std::string root = home.stateRoot();
  ASSERT_TRUE(createDirectories(root));
  const std::string canonical = canonicalPath(root).value();
  auto lease = acquireInstanceLease(canonical);
  ASSERT_TRUE(lease && !lease->heldElsewhere);
  const std::string path = activationSocketPath(home.env, canonical).value();
  const int listener = listeningAt(path);
  ASSERT_GE(listener, 0);
  auto r = runProgram(kProgram, {}, home.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "warning: single-instance activation failed: primary_unresponsive\n"
                   "orvane: start-up failed: another orvane holds this state root (its lock): " +
                       canonical + "/.orvane-instance.lock is held, and nothing answers on " + path +
                       "\nActivationFailed\n");
  // The launch did connect and wait: its connection is still in the listener's queue.
  const int taken = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  EXPECT_GE(taken, 0) << "the launch never connected";
  if (taken >= 0) close(taken);
  close(listener);
  closeInstanceLease(*lease);
}

// A primary whose queue of connections is full is busy: the launch is told to try again at once
// instead of waiting for room in the queue.
TEST(SecondLaunch, APrimaryWithAFullQueueOfConnectionsIsTriedAgain) {
  testing_support::TempDir dir;
  const std::string path = dir.file("s.sock");
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);  // never accepts
  std::vector<int> queued;
  for (;;) {
    const int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(c, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      close(c);
      break;
    }
    queued.push_back(c);
    ASSERT_LT(queued.size(), 64u);
  }
  std::promise<ExchangeResult> answer;
  std::future<ExchangeResult> result = answer.get_future();
  std::thread client([&] { answer.set_value(exchangeActivation(path, std::vector<std::uint8_t>(82, 0))); });
  // A launch that waited for room instead would wait until the listener goes.
  const bool returned = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  close(listener);
  client.join();
  for (int c : queued) close(c);
  ASSERT_TRUE(returned) << "the launch waited for room in the queue";
  EXPECT_EQ(result.get().kind, ExchangeResult::Kind::retry);
}

// The reply's deadline counts from the write: signals arriving all through the wait (each one
// interrupting it) do not start it again, so the launch gives up while they still arrive.
TEST(SecondLaunch, SignalsDuringTheWaitForTheReplyDoNotPutOffItsDeadline) {
  testing_support::TempDir dir;
  const std::string path = dir.file("s.sock");
  const int listener = listeningAt(path);  // takes the connection and never answers
  ASSERT_GE(listener, 0);
  struct sigaction interrupt {}, previous {};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;  // no restart: each signal ends the wait with EINTR
  ASSERT_EQ(sigaction(SIGURG, &interrupt, &previous), 0);
  const std::vector<std::uint8_t> message(82, 0);
  std::atomic<bool> ended{false};
  ExchangeResult result{ExchangeResult::Kind::answered};
  std::thread client([&] {
    result = exchangeActivation(path, message, 200);
    ended.store(true);
  });
  constexpr int kSignals = 1000;  // ten times the deadline's worth, 10 ms apart
  int sent = 0;
  for (; sent < kSignals && !ended.load(); ++sent) {
    pthread_kill(client.native_handle(), SIGURG);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool endedWhileSignalled = ended.load();
  client.join();
  sigaction(SIGURG, &previous, nullptr);
  close(listener);
  EXPECT_TRUE(endedWhileSignalled) << "the wait began again at each of " << sent << " signals";
  EXPECT_EQ(result.kind, ExchangeResult::Kind::failed);
  EXPECT_EQ(result.failure, ActivationFailure::primaryUnresponsive);
}

// A wait whose deadline is already spent looks once for the reply and gives up: it never turns
// into a wait without end for a primary that does not answer.
TEST(SecondLaunch, AWaitWithItsDeadlineSpentDoesNotWaitForGood) {
  testing_support::TempDir dir;
  const std::string path = dir.file("s.sock");
  const int listener = listeningAt(path);  // takes the connection and never answers
  ASSERT_GE(listener, 0);
  const std::vector<std::uint8_t> message(82, 0);
  std::atomic<bool> ended{false};
  ExchangeResult result{ExchangeResult::Kind::answered};
  std::thread client([&] {
    result = exchangeActivation(path, message, 0);
    ended.store(true);
  });
  for (int i = 0; i < 500 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool endedByItself = ended.load();
  close(listener);  // a client still waiting sees its connection go and ends
  client.join();
  EXPECT_TRUE(endedByItself) << "the launch waited on after its deadline";
  EXPECT_EQ(result.kind, ExchangeResult::Kind::failed);
  EXPECT_EQ(result.failure, ActivationFailure::primaryUnresponsive);
}

TEST(StartUpFailure, EachNamesWhatFailedAndWhereWithTheExitStatusUnchanged) {
  TestHome home;
  const std::string root = home.stateRoot();
  ASSERT_TRUE(createDirectories(root));
  const std::string canonical = canonicalPath(root).value();
  // A runtime folder so deep that the socket path passes the limit.
  std::string deep = home.dir.file("r");
  while (deep.size() < 60) deep += "/runtime";
  ASSERT_TRUE(createDirectories(deep));
  std::string attempted;
  Environment deepEnv = home.env;
  deepEnv.set("XDG_RUNTIME_DIR", deep);
  ASSERT_FALSE(activationSocketPath(deepEnv, canonical, &attempted).has_value());
  // Another runtime folder while a primary holds the lock: its socket is not there.
  ASSERT_TRUE(createDirectories(home.dir.file("o")));
  Environment otherEnv = home.env;
  otherEnv.set("XDG_RUNTIME_DIR", home.dir.file("o"));
  const std::string otherSocket = activationSocketPath(otherEnv, canonical).value();
  // A data folder that is a file, so no state root can be made under it.
  home.dir.write("data-file", "not a folder");
  Environment fileEnv = home.env;
  fileEnv.set("XDG_DATA_HOME", home.dir.file("data-file"));
  struct Case {
    const char* what;
    const Environment* env;
    bool holdLease;
    std::string err;
  };
  const Case cases[] = {
      {"a socket path over the limit", &deepEnv, false,
       "warning: single-instance activation failed: startup_failed\norvane: start-up failed: the activation socket path " +
           attempted + " is " + std::to_string(attempted.size()) +
           " bytes, over the 107-byte limit of a socket path (choose a shorter XDG_RUNTIME_DIR)\nActivationFailed\n"},
      {"a primary on another runtime folder", &otherEnv, true,
       "warning: single-instance activation failed: primary_unresponsive\norvane: start-up failed: another orvane holds "
       "this state root (its lock): " +
           canonical + "/.orvane-instance.lock is held, and nothing answers on " + otherSocket + "\nActivationFailed\n"},
      {"a data folder that is a file", &fileEnv, false,
       "orvane: start-up failed: cannot create the folder " + home.dir.file("data-file") + "/Orvane of the state root " +
           home.dir.file("data-file") + "/Orvane: Not a directory\nIoFailed\n"},
  };
  for (const Case& c : cases) {
    std::optional<InstanceLease> held;
    if (c.holdLease) held = acquireInstanceLease(canonical).value();
    // The log the failure box points to holds the cause as well.
    Environment env = *c.env;
    const std::string logs = home.dir.file("logs");
    std::filesystem::remove_all(logs);
    env.set("DUREZI_ZAD_LOG_DIR", logs);
    auto r = runProgram(kProgram, {}, env);
    if (held) closeInstanceLease(*held);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    const std::string prefix = "orvane: start-up failed: ";
    const std::size_t at = c.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << c.what;
    const std::string cause = c.err.substr(at + prefix.size(), c.err.find('\n', at) - at - prefix.size());
    const std::string log = testing_support::TempDir::read(logs + "/durezi-zad.jsonl");
    EXPECT_NE(log.find("\"app.startup_failed\""), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find(cause), std::string::npos) << c.what << ": " << log;
  }
  // A lock that cannot be opened (a link in its place) names the lock and the errno text.
  unlink((canonical + "/.orvane-instance.lock").c_str());
  ASSERT_EQ(symlink("/nonexistent-target", (canonical + "/.orvane-instance.lock").c_str()), 0);
  auto r = runProgram(kProgram, {}, home.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "warning: single-instance activation failed: startup_failed\norvane: start-up failed: cannot open the "
                   "lock " +
                       canonical + "/.orvane-instance.lock: Too many levels of symbolic links\nActivationFailed\n");
  unlink((canonical + "/.orvane-instance.lock").c_str());
}

// A primary whose socket takes the request but that ends before it answers (it was closing):
// once the lock is free the launch becomes the primary instead of reporting it unresponsive.
TEST(SecondLaunch, APrimaryThatEndsWithoutAnsweringLeavesTheLaunchThePrimary) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("root").c_str(), 0700), 0);
  const std::string root = dir.file("root");
  InstanceLease first = acquireInstanceLease(root).value();
  ASSERT_FALSE(first.heldElsewhere);
  const std::string path = dir.file("s.sock");
  const int listener = listeningAt(path);
  ASSERT_GE(listener, 0);
  // The first takes the connection and its request, then ends: its lock goes, no answer comes.
  bool tookTheRequest = false;
  std::thread ending([&] {
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[4096];
    tookTheRequest = c >= 0 && recv(c, buffer, sizeof buffer, 0) > 0;
    closeInstanceLease(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(kActivationReplyDeadlineMs + 500));
    close(c);
  });
  InstanceLease mine = acquireInstanceLease(root).value();
  ASSERT_TRUE(mine.heldElsewhere);
  const auto request = buildActivationRequest(computeInstanceIdentity(kApplicationIdentifier, root), "/", {}).value();
  static int reports;
  reports = 0;
  auto outcome = runActivationClient(root, path, request, mine, nullptr, 1,
                                     [](ActivationFailure, std::string_view) noexcept { ++reports; });
  ending.join();
  EXPECT_TRUE(tookTheRequest);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, LaunchOutcome::primary);
  EXPECT_FALSE(mine.heldElsewhere);
  EXPECT_EQ(reports, 0);
  closeInstanceLease(mine);
  close(listener);
}

TEST(SecondLaunch, ABusyPrimaryIsTriedSixtyTimesWithFiftyNinePauses) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("root").c_str(), 0700), 0);
  const std::string root = dir.file("root");
  SingleInstanceGuard guard;
  guard.identity = computeInstanceIdentity(kApplicationIdentifier, root);
  auto lease = acquireInstanceLease(root);
  ASSERT_TRUE(startActivationServer(guard, *lease, dir.file("s.sock")));
  {
    std::lock_guard hold(guard.lock);
    guard.stopping = true;
  }
  InstanceLease mine = acquireInstanceLease(root).value();
  ASSERT_TRUE(mine.heldElsewhere);
  const auto request = buildActivationRequest(guard.identity, "/", {}).value();
  LaunchCounters counters;
  // In this process a message box would wait for a click: the failure is reported by its line.
  auto outcome = runActivationClient(root, guard.socketPath, request, mine, &counters, 1, &writeActivationFailureLines);
  EXPECT_EQ(outcome.error(), Error::ActivationFailed);
  EXPECT_EQ(counters.attempts, 60);
  EXPECT_EQ(counters.pauses, 59);
  EXPECT_EQ(guard.busyAnswers.load(), 60u);
  closeInstanceLease(mine);
  releaseSingleInstance(guard);
}

// Stopping the server ends the read of a connected client that sends nothing at once: the join
// does not wait for the read's time-out (an hour here), and the client sees the end of stream.
TEST(ActivationServerStop, ASilentClientDoesNotHoldTheStop) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("root").c_str(), 0700), 0);
  const std::string root = dir.file("root");
  SingleInstanceGuard guard;
  guard.identity = computeInstanceIdentity(kApplicationIdentifier, root);
  guard.receiveTimeoutSeconds = 3600;
  auto lease = acquireInstanceLease(root);
  ASSERT_TRUE(lease && !lease->heldElsewhere);
  ASSERT_TRUE(startActivationServer(guard, *lease, dir.file("s.sock")));
  const int silent = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, guard.socketPath.data(), guard.socketPath.size());
  ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Until the server thread reads this connection.
  for (bool reading = false; !reading; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::lock_guard hold(guard.clientLock);
    reading = guard.activeClient >= 0;
  }
  stopActivationPipeServer(guard);
  EXPECT_FALSE(guard.server.joinable());
  char byte = 0;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "the server shut the connection down";
  close(silent);
  releaseSingleInstance(guard);
}

// A request written byte by byte, so that every field can say what the builder would refuse:
// the argument count and the payload length as given (by default what the bytes hold).
std::vector<std::uint8_t> handMadeRequest(const InstanceIdentity& identity, std::string_view cwd,
                                          const std::vector<std::string>& args,
                                          std::optional<std::size_t> count = std::nullopt,
                                          std::optional<std::size_t> cwdLength = std::nullopt,
                                          std::optional<std::uint32_t> payload = std::nullopt) {
  std::vector<std::uint8_t> m(kActivationHeaderBytes, 0);
  std::memcpy(m.data(), "QZACTV01", 8);
  m[8] = 1;
  std::memcpy(m.data() + 10, identity.data(), identity.size());
  const auto put16 = [&](std::size_t at, std::size_t v) {
    m[at] = static_cast<std::uint8_t>(v);
    m[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(74, count.value_or(args.size()));
  put16(76, cwdLength.value_or(cwd.size()));
  m.insert(m.end(), cwd.begin(), cwd.end());
  for (const std::string& a : args) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(a.size() >> (8 * i)));
    m.insert(m.end(), a.begin(), a.end());
  }
  const std::uint32_t length = payload.value_or(static_cast<std::uint32_t>(m.size() - kActivationHeaderBytes));
  for (int i = 0; i < 4; ++i) m[78 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return m;
}

// Each rule of a request's check, at and past its bound, answered without a server: the status,
// and an activation marked and announced only for an accepted request.
TEST(ActivationRequestRules, EachBoundDecidesTheStatusAndOnlyAnAcceptedRequestActivates) {
  SingleInstanceGuard guard;
  guard.identity = computeInstanceIdentity(kApplicationIdentifier, "/state/root");
  const InstanceIdentity& id = guard.identity;
  int announced = 0;
  bool lockFreeWhenAnnounced = false;
  guard.onActivation = [&] {
    ++announced;
    lockFreeWhenAnnounced = guard.lock.try_lock();
    if (lockFreeWhenAnnounced) guard.lock.unlock();
  };
  const std::string w4096(4096, 'w'), a4096(4096, 'a');
  const std::vector<std::string> none, full(8, a4096);
  std::vector<std::string> over = full;
  over.push_back("x");  // 32,769 argument bytes
  std::vector<std::uint8_t> lengthPastEnd = handMadeRequest(id, "", {"abc"});
  lengthPastEnd[82] = 4;  // the argument claims one byte more than the message holds
  std::vector<std::uint8_t> badCwd = handMadeRequest(id, "/\xC3", none);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    std::uint8_t status;
  };
  const Case cases[] = {
      {"82 bytes, no argument, no folder", handMadeRequest(id, "", none), 1},
      {"64 arguments", handMadeRequest(id, "", std::vector<std::string>(64)), 1},
      {"65 arguments", handMadeRequest(id, "", std::vector<std::string>(65)), 4},
      {"a 4,096-byte folder", handMadeRequest(id, w4096, none), 1},
      {"a 4,097-byte folder", handMadeRequest(id, w4096 + "w", none), 4},
      {"a folder longer than the payload", handMadeRequest(id, "", none, 1, 10), 4},
      {"32,768 argument bytes", handMadeRequest(id, "/", full), 1},
      {"32,769 argument bytes", handMadeRequest(id, "/", over), 4},
      {"an argument's length past the end", lengthPastEnd, 4},
      {"an argument's length bytes missing", handMadeRequest(id, "", none, 1), 4},
      {"a folder that is not UTF-8", badCwd, 4},
      {"a payload length one more than the bytes", handMadeRequest(id, "/", none, std::nullopt, std::nullopt, 2), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    guard.activationPending = false;
    announced = 0;
    std::uint8_t reply[64] = {};
    ASSERT_EQ(handleActivationRequest(guard, c.message, reply, sizeof reply), kActivationReplyBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), kActivationReplyBytes), replyWith(c.status));
    EXPECT_EQ(guard.activationPending, c.status == 1);
    EXPECT_EQ(announced, c.status == 1 ? 1 : 0);
    if (c.status == 1) {
      EXPECT_TRUE(lockFreeWhenAnnounced);
    }
  }
  // Too small a reply buffer gets nothing, whatever the request.
  std::uint8_t small[11];
  std::memset(small, 0x5a, sizeof small);
  EXPECT_EQ(handleActivationRequest(guard, handMadeRequest(id, "", none), small, sizeof small), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small), sizeof small), std::string(sizeof small, 0x5a));
  // A stopping guard answers busy and marks nothing.
  guard.activationPending = false;
  guard.stopping = true;
  announced = 0;
  std::uint8_t reply[64] = {};
  ASSERT_EQ(handleActivationRequest(guard, handMadeRequest(id, "", none), reply, sizeof reply), kActivationReplyBytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), kActivationReplyBytes), replyWith(2));
  EXPECT_FALSE(guard.activationPending);
  EXPECT_EQ(announced, 0);
}

// The text check at the edges of UTF-8: the longest and shortest forms of each width pass, an
// overlong form, a surrogate, a code point past U+10FFFF, a stray or missing continuation byte
// do not, in the working directory and in an argument alike.
TEST(ActivationRequestRules, OnlyWellFormedUtf8PassesInTheFolderAndTheArguments) {
  SingleInstanceGuard guard;
  guard.identity = computeInstanceIdentity(kApplicationIdentifier, "/state/root");
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "/home/a b", true},
      {"two bytes, U+0080 and U+07FF", "\xC2\x80\xDF\xBF", true},
      {"three bytes, U+0800 and U+FFFF", "\xE0\xA0\x80\xEF\xBF\xBF", true},
      {"the code points around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true},
      {"four bytes, U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"an overlong two-byte form", "\xC1\xBF", false},
      {"an overlong three-byte form", "\xE0\x9F\xBF", false},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
      {"a high surrogate", "\xED\xA0\x80", false},
      {"a low surrogate", "\xED\xBF\xBF", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a lead byte F5", "\xF5\x80\x80\x80", false},
      {"a stray continuation byte", "a\x80", false},
      {"a lead byte with its last continuation missing", "\xE2\x82", false},
      {"a continuation byte replaced by ASCII", "\xE2\x82" "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool inFolder : {true, false}) {
      const std::vector<std::uint8_t> message = inFolder
                                                    ? handMadeRequest(guard.identity, c.text, {})
                                                    : handMadeRequest(guard.identity, "/", {"orvane", c.text});
      guard.activationPending = false;
      std::uint8_t reply[64] = {};
      ASSERT_EQ(handleActivationRequest(guard, message, reply, sizeof reply), kActivationReplyBytes);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), kActivationReplyBytes),
                replyWith(c.valid ? 1 : 4))
          << (inFolder ? "in the folder" : "in an argument");
      EXPECT_EQ(guard.activationPending, c.valid);
    }
  }
}

// A primary that takes the request and closes the connection at once, unanswered (its server was
// stopping): the launch finds it unresponsive, never "another version", and once that primary's
// lock is gone the launch becomes the primary.
TEST(SecondLaunch, AConnectionClosedUnansweredIsAnUnresponsivePrimaryNotAnotherVersion) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("root").c_str(), 0700), 0);
  const std::string root = dir.file("root");
  const std::string path = dir.file("s.sock");
  const int listener = listeningAt(path);
  ASSERT_GE(listener, 0);
  const auto request = buildActivationRequest(computeInstanceIdentity(kApplicationIdentifier, root), "/", {}).value();
  // Takes one connection and its request, runs `before`, then closes the connection.
  const auto closeUnanswered = [listener](std::function<void()> before) {
    return std::thread([listener, before] {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[4096];
      (void)!recv(c, buffer, sizeof buffer, 0);
      before();
      close(c);
    });
  };
  std::thread first = closeUnanswered([] {});
  const ExchangeResult r = exchangeActivation(path, request);
  first.join();
  EXPECT_EQ(r.kind, ExchangeResult::Kind::failed);
  EXPECT_EQ(r.failure, ActivationFailure::primaryUnresponsive);

  InstanceLease held = acquireInstanceLease(root).value();
  ASSERT_FALSE(held.heldElsewhere);
  InstanceLease mine = acquireInstanceLease(root).value();
  ASSERT_TRUE(mine.heldElsewhere);
  std::thread ending = closeUnanswered([&held] { closeInstanceLease(held); });
  static int reports;
  reports = 0;
  auto outcome = runActivationClient(root, path, request, mine, nullptr, 1,
                                     [](ActivationFailure, std::string_view) noexcept { ++reports; });
  ending.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, LaunchOutcome::primary);
  EXPECT_EQ(reports, 0);
  closeInstanceLease(mine);
  close(listener);
}

// What the launch makes of each reply a primary might give: only a 12-byte reply with the magic,
// version 1 and a status from 1 to 4 is an answer; anything else is another version's.
TEST(SecondLaunch, OnlyAWellFormedReplyIsAnAnswer) {
  testing_support::TempDir dir;
  const std::string path = dir.file("s.sock");
  const int listener = listeningAt(path);
  ASSERT_GE(listener, 0);
  const auto request = buildActivationRequest(computeInstanceIdentity(kApplicationIdentifier, "/r"), "/", {}).value();
  struct Case {
    const char* what;
    std::string reply;
    ExchangeResult::Kind kind;
    ActivationStatus status;
  };
  const std::string good = replyWith(1);
  const Case cases[] = {
      {"accepted", replyWith(1), ExchangeResult::Kind::answered, ActivationStatus::accepted},
      {"busy", replyWith(2), ExchangeResult::Kind::answered, ActivationStatus::busy},
      {"incompatible", replyWith(3), ExchangeResult::Kind::answered, ActivationStatus::incompatible},
      {"malformed", replyWith(4), ExchangeResult::Kind::answered, ActivationStatus::malformed},
      {"status 0", replyWith(0), ExchangeResult::Kind::failed, {}},
      {"status 5", replyWith(5), ExchangeResult::Kind::failed, {}},
      {"11 bytes", good.substr(0, 11), ExchangeResult::Kind::failed, {}},
      {"13 bytes", good + '\0', ExchangeResult::Kind::failed, {}},
      {"another magic", "QZACK002" + good.substr(8), ExchangeResult::Kind::failed, {}},
      {"version 2", good.substr(0, 8) + std::string("\x02\x00", 2) + good.substr(10), ExchangeResult::Kind::failed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread primary([listener, &c] {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[4096];
      (void)!recv(client, buffer, sizeof buffer, 0);
      (void)!send(client, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      close(client);
    });
    const ExchangeResult r = exchangeActivation(path, request);
    primary.join();
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == ExchangeResult::Kind::answered) {
      EXPECT_EQ(r.status, c.status);
    } else {
      EXPECT_EQ(r.failure, ActivationFailure::incompatible);
    }
  }
  close(listener);
}

// What the launch does with each answer of a primary that holds the lock: accepted ends it
// quietly; another version's refusal shows the "incompatible" box, a refusal of the request as
// malformed the "rejected" one, and a reply that is no answer the "incompatible" one.
TEST(SecondLaunch, EachAnswerEndsTheLaunchWithItsOwnReport) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("root").c_str(), 0700), 0);
  const std::string root = dir.file("root");
  const std::string path = dir.file("s.sock");
  const int listener = listeningAt(path);
  ASSERT_GE(listener, 0);
  InstanceLease held = acquireInstanceLease(root).value();
  ASSERT_FALSE(held.heldElsewhere);
  const auto request = buildActivationRequest(computeInstanceIdentity(kApplicationIdentifier, root), "/", {}).value();
  struct Case {
    std::uint8_t status;
    std::optional<ActivationFailure> report;  // none: the launch was taken
  };
  const Case cases[] = {
      {1, std::nullopt},
      {3, ActivationFailure::incompatible},
      {4, ActivationFailure::rejected},
      {5, ActivationFailure::incompatible},
  };
  static std::vector<ActivationFailure> reports;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    reports.clear();
    std::thread primary([listener, &c] {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[4096];
      (void)!recv(client, buffer, sizeof buffer, 0);
      const std::string reply = replyWith(c.status);
      (void)!send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    });
    InstanceLease mine = acquireInstanceLease(root).value();
    auto outcome = runActivationClient(root, path, request, mine, nullptr, 1,
                                       [](ActivationFailure status, std::string_view) noexcept {
                                         reports.push_back(status);
                                       });
    primary.join();
    closeInstanceLease(mine);
    if (!c.report) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(*outcome, LaunchOutcome::activated);
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), Error::ActivationFailed);
      EXPECT_EQ(reports, std::vector<ActivationFailure>{*c.report});
    }
  }
  closeInstanceLease(held);
  close(listener);
}

// The lease of a state root: a path that is not absolute, a folder that cannot be opened and a
// lock file that cannot be opened each give their own error; a lock held by another holder is
// no error but a flag, with no lock file of this holder's.
TEST(InstanceLease, EachFailureHasItsErrorAndAHeldLockIsAFlag) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("root").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0700), 0);
  // A folder where the lock file should be: it can be neither opened for writing nor created.
  ASSERT_EQ(mkdir(dir.file("locked/.orvane-instance.lock").c_str(), 0700), 0);
  dir.write("plain", "a file, not a folder");
  struct Case {
    const char* what;
    std::string root;
    Error want;
  };
  const Case cases[] = {
      {"an empty path", "", Error::InvalidDataRoot},
      {"a relative path", "root", Error::InvalidDataRoot},
      {"a missing folder", dir.file("missing"), Error::DataRootUnavailable},
      {"a file", dir.file("plain"), Error::DataRootUnavailable},
      {"a lock that is a folder", dir.file("locked"), Error::LeaseUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lease = acquireInstanceLease(c.root);
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error(), c.want);
  }
  const std::string root = dir.file("root");
  InstanceLease first = acquireInstanceLease(root).value();
  EXPECT_FALSE(first.heldElsewhere);
  EXPECT_GE(first.lockFile, 0);
  InstanceLease second = acquireInstanceLease(root).value();
  EXPECT_TRUE(second.heldElsewhere);
  EXPECT_LT(second.lockFile, 0);
  EXPECT_GE(second.folder, 0);
  closeInstanceLease(second);
  closeInstanceLease(first);
  InstanceLease third = acquireInstanceLease(root).value();
  EXPECT_FALSE(third.heldElsewhere) << "the lock ends with its holder's handle";
  closeInstanceLease(third);
}

// Another version finds this one only when both compute the same identity and socket name from
// the identifier, the user and the state root: the identity is SHA-256 of the identifier, then
// SHA-256 of the root; the socket's name is SHA-256 of (SHA-256 of the user id, then the root).
TEST(ActivationSocket, TheIdentityAndTheNameAreTheDigestsOfTheirParts) {
  const InstanceIdentity identity = computeInstanceIdentity("abc", "");
  EXPECT_EQ(platform::crypto::toHex(std::span<const std::uint8_t>(identity.data(), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(platform::crypto::toHex(std::span<const std::uint8_t>(identity.data() + 32, 32)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  testing_support::TempDir dir;
  Environment env{{{"XDG_RUNTIME_DIR", dir.path()}}};
  const std::string root = "/state/root";
  platform::crypto::Sha256 h;
  const auto user = platform::crypto::sha256(std::to_string(geteuid()));
  h.update(std::span<const std::uint8_t>(user.data(), user.size()));
  h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(root.data()), root.size()));
  EXPECT_EQ(activationSocketPath(env, root).value(),
            dir.path() + "/orvane-" + platform::crypto::toHex(h.digest()) + ".sock");
}

// A server never started has nothing to stop; one that served is stopped once, and its release
// takes the socket file away with the lock.
TEST(ActivationServerStop, AServerNeverStartedIsLeftAloneAndAReleaseRemovesTheSocket) {
  SingleInstanceGuard idle;
  stopActivationPipeServer(idle);
  releaseSingleInstance(idle);
  EXPECT_FALSE(idle.running);

  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("root").c_str(), 0700), 0);
  const std::string root = dir.file("root");
  SingleInstanceGuard guard;
  guard.identity = computeInstanceIdentity(kApplicationIdentifier, root);
  ASSERT_TRUE(startActivationServer(guard, acquireInstanceLease(root).value(), dir.file("s.sock")));
  EXPECT_TRUE(guard.running);
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("s.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::lock_guard hold(guard.lock);
    guard.activationPending = true;  // not yet taken by the UI thread
  }
  releaseSingleInstance(guard);
  EXPECT_FALSE(guard.running);
  EXPECT_NE(lstat(dir.file("s.sock").c_str(), &st), 0) << "the socket outlived its primary";
  EXPECT_FALSE(acquireInstanceLease(root).value().heldElsewhere);
  // The activation still pending is dropped, and a request that reaches the released guard is
  // answered busy: it activates nothing.
  std::uint8_t reply[64] = {};
  const auto request = buildActivationRequest(guard.identity, "/", {}).value();
  ASSERT_EQ(handleActivationRequest(guard, request, reply, sizeof reply), kActivationReplyBytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), kActivationReplyBytes), replyWith(2));
  EXPECT_FALSE(guard.activationPending);
}

// Folder names that take a folder under `base` (its length given) to `length` bytes in all.
std::vector<std::string> componentsToLength(std::size_t base, std::size_t length) {
  std::vector<std::string> names;
  std::size_t at = base;
  for (char c = 'a'; at < length; ++c) {
    const std::size_t take = std::min<std::size_t>(200, length - at - 1);
    names.push_back(std::string(take, c));
    at += 1 + take;
  }
  return names;
}

// A second launch whose command line or working folder cannot be sent ends with its own error,
// without a box and without a warning: the count of its arguments first, then the folder (it is
// gone, or longer than 4,096 bytes), then each argument.
TEST(SecondLaunch, ArgumentAndFolderErrorsEndTheLaunchInTheirOrder) {
  TestHome home;
  const std::string root = home.stateRoot();
  ASSERT_TRUE(createDirectories(root));
  InstanceLease held = acquireInstanceLease(canonicalPath(root).value()).value();
  ASSERT_FALSE(held.heldElsewhere);
  const std::string base = canonicalPath(home.dir.path()).value();
  ASSERT_TRUE(createDirectories(base + "/deep"));
  // The shell makes the folders and goes there in relative steps (the whole path is past what
  // one call takes), then and starts the program with the arguments after the script's own.
  const auto into = [](const std::vector<std::string>& names) {
    std::string script = "cd deep";
    for (const std::string& n : names) script += " && mkdir -p " + n + " && cd -P " + n;
    return script;
  };
  const std::string deep4096 = into(componentsToLength(base.size() + 5, 4096));
  const std::string deep4097 = into(componentsToLength(base.size() + 5, 4097));
  const std::string gone = "mkdir gone && cd gone && rmdir ../gone";
  const std::vector<std::string> args63(63, "a"), args64(64, "a"), notUtf8{"\xFF"};
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"64 tokens in a removed folder", gone, args63, "ArgumentsUnavailable\n"},
      {"65 tokens in a removed folder", gone, args64, "TooManyArguments\n"},
      {"65 tokens in a 4,097-byte folder", deep4097, args64, "TooManyArguments\n"},
      {"a 4,097-byte folder, an argument not UTF-8", deep4097, notUtf8, "WorkingDirectoryTooLarge\n"},
      {"a 4,096-byte folder, an argument not UTF-8", deep4096, notUtf8, "InvalidArgument\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-c", c.script + " && exec \"$@\"", "sh", kProgram};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = runProgram("/bin/sh", args, home.env, base);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  closeInstanceLease(held);
  // rm walks the tree folder by folder; a removal by whole paths could not reach its bottom.
  EXPECT_EQ(runProgram("/bin/rm", {"-rf", base + "/deep"}, home.env).exitCode, 0);
}

}  // namespace
}  // namespace app::shell
