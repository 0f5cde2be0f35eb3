#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "as_user.h"
#include "platform/os/processes.h"
#include "platform/os/user.h"
#include "windows_list/process_kill.h"

using testing_support::ForkSleeper;
using testing_support::RunAsUser;

TEST(Processes, OpensAndEndsAChildBySigkill) {
  const pid_t child = ForkSleeper();
  auto handle = os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(child));
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(os::TerminateProcess(*handle, 4294967287u));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Gone and reaped: no such process.
  EXPECT_FALSE(os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(child)).has_value());
}

TEST(Processes, AnEndedProcessIsNeitherOpenedNorEndedAgain) {
  // Ended but not yet collected by its parent: its ID still answers to signal 0.
  const pid_t zombie = ForkSleeper();
  kill(zombie, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(zombie)).has_value());
  waitpid(zombie, nullptr, 0);

  // Opened, then ended and collected: the handle still names that process, and no other
  // process that takes its ID is signalled through it.
  const pid_t child = ForkSleeper();
  auto handle = os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(child));
  ASSERT_TRUE(handle.has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(os::TerminateProcess(*handle, 4294967287u));
}

TEST(Processes, NoValueThatIsNotOneProcessIdReachesASignal) {
  // 0 is no process; negative readings would be process groups or every process.
  for (std::uint32_t id : {0u, 4294967295u, 2147483648u, 4294967287u}) {
    EXPECT_FALSE(os::OpenProcess(os::PROCESS_TERMINATE, false, id).has_value()) << id;
  }
}

// A process that lives but may not be signalled is refused (EPERM), never taken for one
// that has ended (ESRCH): the service must not log a live process as gone.
TEST(Processes, AProcessTheUserMayNotSignalIsRefusedNotTakenForEnded) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a process of another user";
  const pid_t target = ForkSleeper();  // a process of root's
  const pid_t gone = ForkSleeper();
  kill(gone, SIGKILL);
  waitpid(gone, nullptr, 0);
  // What the child saw comes back as its exit status: one errno a call.
  EXPECT_EQ(RunAsUser([&] {
              int error = 0;
              return os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(target), &error) ? 0
                                                                                                               : error;
            }),
            EPERM);
  EXPECT_EQ(RunAsUser([&] {
              int error = 0;
              return os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(gone), &error) ? 0
                                                                                                             : error;
            }),
            ESRCH);
  // Root opens it; without CAP_KILL, root signalling another user's process is refused the
  // same way, through the descriptor.
  const pid_t user = testing_support::SleeperOf(65534);
  auto handle = os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(user));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(RunAsUser(
                [&] {
                  if (prctl(PR_CAPBSET_DROP, CAP_KILL) != 0) return 90;
                  // Out of the permitted and effective sets too: a root process keeps those.
                  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
                  __user_cap_data_struct data[2] = {};
                  if (syscall(SYS_capget, &head, data) != 0) return 91;
                  data[0].effective &= ~(1u << CAP_KILL);
                  data[0].permitted &= ~(1u << CAP_KILL);
                  if (syscall(SYS_capset, &head, data) != 0) return 92;
                  int error = 0;
                  if (os::SignalProcess(*handle, 0, &error)) return 0;
                  return error;
                },
                RLIM_INFINITY, nullptr),
            EPERM);
  int error = 0;
  EXPECT_TRUE(os::ReadProcessIdentity(*handle, &error).has_value()) << error;
  kill(user, SIGKILL);
  waitpid(user, nullptr, 0);
  EXPECT_FALSE(os::SignalProcess(*handle, 0, &error));
  EXPECT_EQ(error, ESRCH);
  EXPECT_FALSE(os::ReadProcessIdentity(*handle, &error).has_value());
  EXPECT_EQ(error, ESRCH);
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
}

TEST(Processes, EndingItselfEndsAtOnce) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (auto self = os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(getpid()))) {
      os::TerminateProcess(*self, 4294967287u);
      pause();  // not reached: the signal is already on its way
    }
    _exit(3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Run by the test below as the first process of a PID namespace of its own, where the
// next ID given out can be set, so an ID is taken over for certain.
TEST(ListedProcess, DISABLED_InsideAFreshPidNamespace) {
  ASSERT_EQ(getpid(), 1);
  const pid_t first = ForkSleeper();
  ASSERT_EQ(first, 2);
  const std::uint64_t filledAt = os::ProcessClockNow();
  EXPECT_TRUE(windows_list::OpenListedProcess(2, filledAt).has_value());  // the one listed
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);

  usleep(30000);  // past the clock's next tick
  const int next = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
  ASSERT_GE(next, 0);
  ASSERT_EQ(write(next, "1", 1), 1);
  close(next);
  const pid_t second = ForkSleeper();
  ASSERT_EQ(second, 2);  // the listed ID, now another process's
  EXPECT_FALSE(windows_list::OpenListedProcess(2, filledAt).has_value());
  EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0);
  // Listed anew, it is the process of its line.
  EXPECT_TRUE(windows_list::OpenListedProcess(2, os::ProcessClockNow()).has_value());
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
}

TEST(ListedProcess, AnIdTakenOverSinceTheFillEndsNoStranger) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a PID namespace";
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  int status = -1;
  const std::string out = testing_support::RunCommand(
      std::string("unshare --pid --fork --mount-proc '") + self +
          "' --gtest_also_run_disabled_tests --gtest_filter=ListedProcess.DISABLED_InsideAFreshPidNamespace 2>&1",
      {{"ASAN_OPTIONS", "detect_leaks=0"}}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(User, TheEffectiveUsersLoginName) {
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(os::GetUserName(), std::string(me->pw_name));
}
