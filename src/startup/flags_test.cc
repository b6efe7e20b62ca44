/*
 * Checks parseFlags and usageText with table-driven cases: the accepted forms and the CommandLine
 * each produces, the refused forms with their exact complaint, the help forms, and the full
 * listing text.
 */
#include "startup/flags.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

// Each case states the whole expected CommandLine, so any flag a case leaves out must keep its
// default. "-listen=" shows that an explicit empty value replaces the default.
TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string listen, output, codex, resources;
    bool noOpen;
  } cases[] = {
      {{}, "127.0.0.1:0", "", "", "", false},
      {{"-listen", "[::1]:0"}, "[::1]:0", "", "", "", false},
      {{"--listen=localhost:9"}, "localhost:9", "", "", "", false},
      {{"-output", " out ", "-codex=c", "-resources", "r"},
       "127.0.0.1:0",
       " out ",
       "c",
       "r",
       false},
      {{"-no-open"}, "127.0.0.1:0", "", "", "", true},
      {{"-no-open=false"}, "127.0.0.1:0", "", "", "", false},
      {{"-no-open=T", "-codex", "-x"}, "127.0.0.1:0", "", "-x", "", true},
      {{"-codex", "a", "-codex", "b"}, "127.0.0.1:0", "", "b", "", false},
      // Parsing stops at the first non-flag; everything after it is ignored.
      {{"stray", "-listen", "0.0.0.0:0"}, "127.0.0.1:0", "", "", "", false},
      {{"-no-open", "-", "-bogus"}, "127.0.0.1:0", "", "", "", true},
      {{"--", "-bogus"}, "127.0.0.1:0", "", "", "", false},
      {{"-listen="}, "", "", "", "", false},
  };
  // A case that stops parsing fails here and prints its text before any field is compared.
  for (const auto& c : cases) {
    auto got = parseFlags("zevu-lab", c.args);
    ASSERT_FALSE(got.stop) << got.text;
    EXPECT_EQ(got.flags.listen, c.listen);
    EXPECT_EQ(got.flags.output, c.output);
    EXPECT_EQ(got.flags.codex, c.codex);
    EXPECT_EQ(got.flags.resources, c.resources);
    EXPECT_EQ(got.flags.noOpen, c.noOpen);
  }
}

// The pair "-no-open", "-codex" shows that a preceding switch does not hide a missing value.
// "---listen" and "-=x" reach the syntax check before the flag lookup.
TEST(Flags, RefusedFormsExitWithStatusTwoAndTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-no-open=maybe"}, "invalid boolean value \"maybe\" for -no-open: parse error"},
      {{"---listen"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-no-open", "-codex"}, "flag needs an argument: -codex"},
  };
  for (const auto& c : cases) {
    auto got = parseFlags("prog", c.args);
    EXPECT_TRUE(got.stop);
    EXPECT_EQ(got.exitStatus, 2);
    // Comparing the whole text fixes its layout: complaint, newline, then the listing for the same
    // program name.
    EXPECT_EQ(got.text, c.complaint + "\n" + usageText("prog"));
  }
}

// The Windows-style path must appear verbatim in the "Usage of" header. Help is not an error, so
// the status is 0.
TEST(Flags, HelpPrintsTheListingAndExitsZero) {
  for (const char* h : {"-h", "-help", "--help"}) {
    auto got = parseFlags("C:\\x\\zevu-lab.exe", {h});
    EXPECT_TRUE(got.stop);
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.text, usageText("C:\\x\\zevu-lab.exe"));
  }
}

// Fixes the order and format: a tab-indented help line, " string" only on flags that take values,
// and a default shown only for listen because every other default is empty.
TEST(Flags, ListingIsSortedByNameWithTheListenDefault) {
  EXPECT_EQ(usageText("zevu-lab"),
            "Usage of zevu-lab:\n"
            "  -codex string\n"
            "    \texplicit Codex executable\n"
            "  -listen string\n"
            "    \tloopback listen address (default \"127.0.0.1:0\")\n"
            "  -no-open\n"
            "    \tdo not open the local browser\n"
            "  -output string\n"
            "    \tbase directory for local receipts\n"
            "  -resources string\n"
            "    \tdirectory containing web, fixtures and upstream\n");
}

}  // namespace
}  // namespace zevu
