#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/processes.h"
#include "platform/os/user.h"
#include "as_user.h"

using testing_support::RunAsUser;

namespace {
pid_t Sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}
}  // namespace

TEST(Processes, OpensAndEndsAChildBySigkill) {
  const pid_t child = Sleeper();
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
  const pid_t zombie = Sleeper();
  kill(zombie, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(zombie)).has_value());
  waitpid(zombie, nullptr, 0);

  // Opened, then ended and collected: the handle still names that process, and no other
  // process that takes its ID is signalled through it.
  const pid_t child = Sleeper();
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

TEST(Processes, AProcessTheUserMayNotSignalCannotBeOpened) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a process of another user";
  const pid_t target = Sleeper();  // a process of root's
  EXPECT_EQ(RunAsUser([&] { return os::OpenProcess(os::PROCESS_TERMINATE, false, static_cast<std::uint32_t>(target)) ? 1 : 0; }),
            0);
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

TEST(User, TheEffectiveUsersLoginName) {
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(os::GetUserName(), std::string(me->pw_name));
}
