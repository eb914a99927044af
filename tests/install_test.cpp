// SPDX-License-Identifier: GPL-3.0-or-later
// The install puts both programs, both manual pages and the copyright where users and man look
// for them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/run_program.h"

namespace {

std::string DocPath(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "doc" / name).string();
}

TEST(Install, PutsProgramsManualPagesAndCopyrightUnderThePrefix) {
  const std::string buildDir = std::filesystem::path(tbtest::TinyburnPath()).parent_path();
  tbtest::TempDir prefix;
  const tbtest::ProgramResult install = tbtest::RunProgram(
      {"/usr/bin/env", "cmake", "--install", buildDir, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  for (const char* program : {"bin/tinyburn", "bin/tinysim"}) {
    EXPECT_EQ(access(prefix.File(program).c_str(), X_OK), 0) << program;
  }
  for (const char* page : {"tinyburn.1", "tinysim.1"}) {
    EXPECT_EQ(tbtest::ReadFileBytes(prefix.File(std::string("share/man/man1/") + page)),
              tbtest::ReadFileBytes(DocPath(page)))
        << page;
  }
  EXPECT_EQ(tbtest::ReadFileBytes(prefix.File("share/doc/tinyburn/copyright")),
            tbtest::ReadFileBytes(DocPath("copyright")));
  // The installed program runs on its own: the help text ends with status 9.
  const tbtest::ProgramResult help = tbtest::RunProgram({prefix.File("bin/tinyburn"), "-h"});
  EXPECT_EQ(help.status, 9);
  EXPECT_EQ(help.out.rfind("-p          parallel mode\n", 0), 0u) << help.out;
}

}  // namespace
