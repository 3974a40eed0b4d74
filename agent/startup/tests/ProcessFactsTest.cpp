// The process facts behind the front end's natives: executable classes from
// file headers, and the neutral answers for pids that name no process.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "OptionsTestSupport.h"
#include "startup/FrontEndNatives.h"

namespace {

using kpxtest::str;
using kpxtest::xs;

int deadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(ProcessFacts, ExecutableTypeFromTheHeader) {
  char pattern[] = "/tmp/kpxexeXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  struct Case {
    const char* name;
    std::string bytes;
    int type;
  } cases[] = {
      {"elf64", std::string("\x7f" "ELF\x02\x01\x01", 7), 64},
      {"elf32", std::string("\x7f" "ELF\x01", 5), 32},
      {"elf-other-class", std::string("\x7f" "ELF\x03", 5), -4},
      {"elf-class-zero", std::string("\x7f" "ELF\0", 5), -4},
      {"short", std::string("\x7f" "ELF", 4), -3},
      {"empty", "", -3},
      {"script", "#!/bin/sh\nexit 0\n", -3},
      {"almost", std::string("\x7f" "ELG\x02", 5), -3},
  };
  for (const Case& c : cases) {
    std::ofstream(dir + "/" + c.name, std::ios::binary) << c.bytes;
    EXPECT_EQ(getExecutableType(xs(dir + "/" + c.name)), c.type) << c.name;
  }
  EXPECT_EQ(getExecutableType(xs(dir + "/missing")), -2);
  EXPECT_EQ(getExecutableType("/bin/sh"), 64);
  std::filesystem::remove_all(dir);
}

TEST(ProcessFacts, OwnProcessAndPidsOfNoProcess) {
  int self = getpid();
  EXPECT_EQ(getProcessType(self), 64);
  EXPECT_TRUE(isLivePid(self));
  EXPECT_EQ(str(getProcessPathByPid(self)), std::filesystem::read_symlink("/proc/self/exe").string());
  struct passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(str(getProcessOwner(self)), user->pw_name);

  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string joined;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end > start) joined += (joined.empty() ? "" : "\n") + cmdline.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_EQ(str(getCommandLineByPid(self)), joined);

  for (int pid : {deadPid(), 0, -1, -self}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(getProcessType(pid), -1);
    EXPECT_FALSE(isLivePid(pid));
    EXPECT_EQ(str(getCommandLineByPid(pid)), "");
    EXPECT_EQ(str(getProcessPathByPid(pid)), "");
    EXPECT_EQ(str(getProcessOwner(pid)), "");
  }
}

}  // namespace
