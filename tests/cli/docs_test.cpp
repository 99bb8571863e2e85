// The manual page and the README's configuration reference are written by the program itself
// (scripts/gen-docs): the committed copies must be what it writes now, and the page must render cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "process/process.h"

using namespace tarnwell;

namespace {

process::Output run(std::vector<std::string> args) {
  process::Output o;
  auto r = process::Run(Context::Background(), {.path = TARNWELL_BIN, .args = std::move(args)}, &o);
  return r ? *r : o;
}

std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(TARNWELL_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kRegenerate = "; run scripts/gen-docs and commit what it writes";

}  // namespace

TEST(Docs, TheManualPageIsTheProgramsOwn) {
  auto page = run({"config", "reference", "--man"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_TRUE(page.out.starts_with(".TH TARNWELL 1 "));
  EXPECT_TRUE(page.out == readSource("docs/tarnwell.1"))
      << "docs/tarnwell.1 differs from what the program writes" << kRegenerate;
}

TEST(Docs, TheReadmeReferenceIsTheProgramsOwn) {
  auto md = run({"config", "reference", "--markdown"});
  ASSERT_EQ(md.exitCode, 0) << md.err;
  const std::string readme = readSource("README.md");
  const std::string start = "<!-- config-reference:start -->\n", end = "<!-- config-reference:end -->";
  size_t a = readme.find(start);
  size_t b = readme.find(end);
  ASSERT_NE(a, std::string::npos) << "README.md has no " << start;
  ASSERT_NE(b, std::string::npos) << "README.md has no " << end;
  ASSERT_LT(a, b);
  std::string section = readme.substr(a + start.size(), b - a - start.size());
  EXPECT_TRUE(section == "\n" + md.out + "\n") << "README.md's configuration reference differs from what the "
                                                  "program writes"
                                               << kRegenerate;
}

// Every warning groff has (-ww), on the committed page: a bad request, an unknown escape, a character it
// cannot draw.
TEST(Docs, TheManualPageRendersWithoutWarnings) {
  process::Output o;
  auto r = process::Run(
      Context::Background(),
      {.path = "groff",
       .args = {"-man", "-ww", "-z", "-Tutf8", std::string(TARNWELL_SOURCE_DIR) + "/docs/tarnwell.1"}},
      &o);
  ASSERT_TRUE(r) << "groff (Debian's groff-base) did not run: " << r.error().Text() << o.err;
  EXPECT_EQ(r->err, "");
}
