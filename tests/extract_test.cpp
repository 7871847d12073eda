// recdump -f: attached files written under the latest string value, in the
// current directory and nowhere else, each whole or not at all; and a guide
// file that another process cuts short while recdump reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "guide.h"
#include "run.h"
#include "schema_file.h"

using namespace guidefile;

namespace {

namespace fs = std::filesystem;

// Each row is type number, type name, attribute number, attribute name and kind, split by tabs.
// The expected listings depend on these names, and the raw records below on the numbers: "00 03 00
// 00" opens an Alpha record because Alpha is 3, and a subrecord with 07 in its header is a Beta.
const char* const test_schema =
    "3\tAlpha\t1\tlabel\tstring\n"
    "3\tAlpha\t2\tref\tobject\n"
    "3\tAlpha\t3\tdata\tfile\n"
    "7\tBeta\t1\tsize\tint\n"
    "7\tBeta\t2\ttitle\tstring\n"
    "7\tBeta\t3\tblob\tfile\n";

// A tag joins an attribute number with a kind and says nothing of the record's type. So data_tag
// and blob_tag are the same byte, and the two names only show which type a case has in mind.
constexpr char label_tag = tag_byte(1, KIND_STRING);  // Alpha
constexpr char data_tag = tag_byte(3, KIND_FILE);     // Alpha
constexpr char title_tag = tag_byte(2, KIND_STRING);  // Beta
constexpr char blob_tag = tag_byte(3, KIND_FILE);     // Beta

// The default tag suits Alpha alone. A string in a Beta record needs title_tag, because attribute
// 1 there is the int size and a tag whose kind differs from the schema's is listed as a bad
// attribute.
std::string str(std::string_view text, char tag = label_tag) { return string_item(tag, text); }

// A file item of form 1: one block holding the whole content.
std::string file(std::string_view content, char tag = data_tag) {
  // The size goes through int32_t, so content must stay below 2 GiB. A form 1 item is listed as
  // "File of size 1/n", one block of n bytes, and "1/0" when the content is empty.
  return file_item(tag, 1, static_cast<int32_t>(content.size()), content);
}

// Records of type Alpha and Beta, header byte 0 and header integers 0 and 0.
std::string alpha(const std::string& items) { return plain_record(3, items); }
std::string beta(const std::string& items) { return plain_record(7, items); }

// Every listing starts with this. The 2 is the first byte of the guide file, the 02 that the tests
// building their own bytes put in front of the records.
const std::string head = "Guide type=2\n\n";

// Everything in a folder but the schema and the guide file: files by their
// content, folders as "/", symbolic links as "-> target".
using state = std::map<std::string, std::string>;

// Keys are paths relative to dir, such as "a/b", so a temporary file left behind by a failed save
// would show up as an extra entry and fail the comparison. The iterator does not descend into
// linked folders. A named pipe would fall through to read_file, which is why the pipe tests
// compare names_in instead.
state folder_state(const fs::path& dir) {
  state found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(dir).string();
    // The name is the whole relative path, so only the two files at the top are left out; a
    // "sub/guide.bin" would still be reported.
    if (name == "schema.txt" || name == "guide.bin") continue;
    // This has to come before the folder test, because is_directory follows links: a link to a
    // folder would otherwise be recorded as "/" and the tests could not see whether it was still a
    // link. It also keeps a dangling link away from read_file.
    if (it->is_symlink()) {
      found[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      found[name] = "/";
    } else {
      found[name] = read_file(it->path());
    }
  }
  return found;
}

// Takes the same notation that folder_state returns, so one state can serve both as the starting
// point and as the expected result. A plain file whose content is "/" or begins with "-> " cannot
// be expressed.
void set_up(const scratch_dir& dir, const std::string& guide_bytes, const state& before) {
  dir.write("schema.txt", test_schema);
  dir.write("guide.bin", guide_bytes);
  // The map hands out names in sorted order, so a folder comes before what it holds: "tmpfile.dat"
  // is made as a folder before "tmpfile.dat/in" is written into it.
  for (const auto& [name, content] : before) {
    if (content == "/") {
      fs::create_directories(dir / name);
    } else if (content.starts_with("-> ")) {
      // Dropping the three characters of "-> " leaves the target, which is stored as given. It may
      // be relative or dangling, since making a link does not look at what it points to.
      fs::create_symlink(content.substr(3), dir / name);
    } else {
      dir.write(name, content);
    }
  }
}

// The only difference between the two modes is the -f flag, so a test can compare a listing made
// with it to one made without it on equal folders.
run_result dump(const scratch_dir& dir, bool save, run_options how = {},
                const std::string& guide_name = "guide.bin") {
  return dump_in(dir, save ? std::vector<std::string>{"-f"} : std::vector<std::string>{}, how, guide_name);
}

// One row drives two runs, with and without -f, over the same guide bytes and the same starting
// folder.
struct extract_case {
  std::string name;
  std::string guide;
  std::string listing;  // standard output, the same with and without -f
  state before;         // what the folder holds before the run
  state after;          // what it holds after recdump -f
  // Standard error and exit status are those of the -f run alone; rows in which every save
  // succeeds can leave both out. What the plain run must give is worked out in expect_cases.
  std::string err = {};
  int status = 0;
};

// Runs every case twice, each time in a freshly set up folder so that files saved by one run
// cannot influence the other. The plain run must print the same listing, say nothing on standard
// error and leave the folder exactly as it was; the -f run is then held to the row's own values.
void expect_cases(const std::vector<extract_case>& cases, const run_options& how = {}) {
  for (const auto& c : cases) {
    {
      scratch_dir dir;
      set_up(dir, c.guide, c.before);
      const run_result r = dump(dir, false, how);
      EXPECT_EQ(r.out, c.listing) << c.name << " without -f";
      EXPECT_EQ(r.err, "") << c.name << " without -f";
      // Without -f only an "ERROR: record at" line makes the run fail. An "ERROR: decoded" line,
      // which reports a record whose length does not match its items, leaves the status at 0, so
      // the two kinds of error must not be confused here.
      EXPECT_EQ(r.status, c.listing.find("ERROR: record at") == std::string::npos ? 0 : 1)
          << c.name << " without -f";
      EXPECT_EQ(folder_state(dir.path()), c.before) << c.name << " without -f";
    }
    scratch_dir dir;
    set_up(dir, c.guide, c.before);
    const run_result r = dump(dir, true, how);
    EXPECT_EQ(r.out, c.listing) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    // The whole folder is compared, not just the files named in the guide, so a leftover, a stray
    // file or a lost one fails the case as well.
    EXPECT_EQ(folder_state(dir.path()), c.after) << c.name;
  }
}

// The current name is a single value for the whole walk: each string item replaces it, and neither
// the end of a record nor the end of a subrecord restores an older one. So "carry.bin" from an
// Alpha record names the file of the next Beta record, and "sub.txt" from a subrecord names the
// file in the record after it.
TEST(Extract, NamesComeFromTheLatestString) {
  // Two files under one name are saved in turn, so "twice.bin" ends as the 3 bytes of "2nd" with
  // nothing left of the first 10. A tag is the attribute number times four plus the kind: 0x19 is
  // 6 * 4 + 1, a string, and 0x0B is 2 * 4 + 3, a file, and both are obeyed although the schema
  // disagrees. The ten bytes "zname\0junk" give the name "zname". Names such as "..." and "..x"
  // are ordinary, because only a path part that is exactly ".." climbs.
  expect_cases({
      {"a string then a file",
       guide_of({alpha(str("out.txt") + file("hello"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {out.txt}\n\tdata: File of size 1/5\n}\n\n",
       {},
       {{"out.txt", "hello"}}},
      {"a file replaces what was there",
       guide_of({alpha(str("out.txt") + file("hello"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {out.txt}\n\tdata: File of size 1/5\n}\n\n",
       {{"out.txt", "an older and longer content"}},
       {{"out.txt", "hello"}}},
      {"two files after one string",
       guide_of({alpha(str("twice.bin") + file("first file") + file("2nd"))}),
       head +
           "Alpha/0/0/0 {\n\tlabel: {twice.bin}\n\tdata: File of size 1/10\n\tdata: File of size 1/3\n}\n\n",
       {},
       {{"twice.bin", "2nd"}}},
      {"a name carried into a later record",
       guide_of({alpha(str("carry.bin")), beta(file("later", blob_tag))}),
       head + "Alpha/0/0/0 {\n\tlabel: {carry.bin}\n}\n\nBeta/0/0/0 {\n\tblob: File of size 1/5\n}\n\n",
       {},
       {{"carry.bin", "later"}}},
      {"a string in a subrecord names the files after it",
       guide_of({framed(hex_bytes("00 03 00 00 00 07 00") + str("sub.txt", title_tag) +
                        file("in sub", blob_tag) + '\0'),
                 alpha(file("next"))}),
       head +
           "Alpha/0/0/0 {\n\tSubrecord Beta/0 {\n\t\ttitle: {sub.txt}\n\t\tblob: File of size 1/6\n\t}\n}\n\n"
           "Alpha/0/0/0 {\n\tdata: File of size 1/4\n}\n\n",
       {},
       {{"sub.txt", "next"}}},
      {"items go by the kind in their tag, whatever the schema says",
       guide_of({alpha(str("any.txt", 0x19) + file("x", 0x0B))}),
       head + "Alpha/0/0/0 {\n\tBAD ATTRIBUTE 0 Unknown#06: {any.txt}\n\tBAD ATTRIBUTE 2 ref: File of size "
              "1/1\n}\n\n",
       {},
       {{"any.txt", "x"}}},
      {"a zero byte ends the name",
       guide_of({alpha(str(std::string("zname\0junk", 10)) + file("z"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {zname}\n\tdata: File of size 1/1\n}\n\n",
       {},
       {{"zname", "z"}}},
      {"an empty attached file truncates",
       guide_of({alpha(str("empty.out") + file("") + str("new.out") + file(""))}),
       head + "Alpha/0/0/0 {\n\tlabel: {empty.out}\n\tdata: File of size 1/0\n\tlabel: {new.out}\n"
              "\tdata: File of size 1/0\n}\n\n",
       {{"empty.out", "something"}},
       {{"empty.out", ""}, {"new.out", ""}}},
      {"a file of several blocks",
       guide_of({alpha(str("blocks.bin") + data_tag + hex_bytes("02 02 03") + "abcdef")}),
       head + "Alpha/0/0/0 {\n\tlabel: {blocks.bin}\n\tdata: File of size 3/2\n}\n\n",
       {},
       {{"blocks.bin", "abcdef"}}},
      {"a name in an existing folder",
       guide_of({alpha(str("a/b") + file("deep") + str("./dot.txt") + file("dot"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {a/b}\n\tdata: File of size 1/4\n\tlabel: {./dot.txt}\n"
              "\tdata: File of size 1/3\n}\n\n",
       {{"a", "/"}},
       {{"a", "/"}, {"a/b", "deep"}, {"dot.txt", "dot"}}},
      {"names that only look like climbing",
       guide_of({alpha(str("...") + file("dots") + str("..x") + file("x"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {...}\n\tdata: File of size 1/4\n\tlabel: {..x}\n\tdata: File of size "
              "1/1\n}\n\n",
       {},
       {{"...", "dots"}, {"..x", "x"}}},
  });
}

// A file item that comes before any string has no name yet and is saved as tmpfile.dat. The next
// string item renames whatever waits under that name, even a file or folder left there before the
// run. If no string follows, it keeps the name tmpfile.dat.
TEST(Extract, FilesBeforeTheFirstStringWaitAsTmpfile) {
  // The rename is a plain system rename: it replaces a file, replaces an empty folder, but not one
  // that holds something. When the system turns it down nothing is printed and the status stays 0,
  // unlike a save that fails. In the case of "tmpfile.dat/x" the folder cannot move inside itself,
  // so it stays, and the file item that follows is saved into it as x.
  expect_cases({
      {"the first string renames it, later ones do not",
       guide_of({alpha(file("early") + str("named.txt") + str("other.txt"))}),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/5\n\tlabel: {named.txt}\n\tlabel: {other.txt}\n}\n\n",
       {},
       {{"named.txt", "early"}}},
      {"two files before the first string",
       guide_of({alpha(file("one") + file("two")), beta(str("named.txt", title_tag))}),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/3\n\tdata: File of size 1/3\n}\n\n"
              "Beta/0/0/0 {\n\ttitle: {named.txt}\n}\n\n",
       {},
       {{"named.txt", "two"}}},
      {"no string at all",
       guide_of({alpha(file("alone"))}),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/5\n}\n\n",
       {},
       {{"tmpfile.dat", "alone"}}},
      {"a waiting tmpfile.dat from before the run",
       guide_of({alpha(str("renamed.txt") + str("again.txt"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {renamed.txt}\n\tlabel: {again.txt}\n}\n\n",
       {{"tmpfile.dat", "waiting"}},
       {{"renamed.txt", "waiting"}}},
      {"the rename replaces a file of that name",
       guide_of({alpha(str("exists.txt"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {exists.txt}\n}\n\n",
       {{"tmpfile.dat", "waiting"}, {"exists.txt", "old"}},
       {{"exists.txt", "waiting"}}},
      {"the rename into an existing folder",
       guide_of({alpha(str("a/x"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {a/x}\n}\n\n",
       {{"tmpfile.dat", "waiting"}, {"a", "/"}},
       {{"a", "/"}, {"a/x", "waiting"}}},
      {"a waiting folder renamed over an empty folder",
       guide_of({alpha(str("e"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {e}\n}\n\n",
       {{"tmpfile.dat", "/"}, {"tmpfile.dat/in", "i"}, {"e", "/"}},
       {{"e", "/"}, {"e/in", "i"}}},
      {"a waiting folder is not renamed over a folder that holds something",
       guide_of({alpha(str("full"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {full}\n}\n\n",
       {{"tmpfile.dat", "/"}, {"full", "/"}, {"full/kept", "k"}},
       {{"tmpfile.dat", "/"}, {"full", "/"}, {"full/kept", "k"}}},
      {"a waiting folder does not go inside itself",
       guide_of({alpha(str("tmpfile.dat/x") + file("x"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {tmpfile.dat/x}\n\tdata: File of size 1/1\n}\n\n",
       {{"tmpfile.dat", "/"}},
       {{"tmpfile.dat", "/"}, {"tmpfile.dat/x", "x"}}},
      {"a rename that fails is silent",
       guide_of({alpha(str("missing/x") + str(""))}),
       head + "Alpha/0/0/0 {\n\tlabel: {missing/x}\n\tlabel: {}\n}\n\n",
       {{"tmpfile.dat", "waiting"}},
       {{"tmpfile.dat", "waiting"}}},
  });
}

// Once a string item has found nothing waiting, -f looks again only after
// it has saved into the current directory itself: each row is a way in
// which a file comes to wait there, or stops waiting, during the run.
TEST(Extract, AFileComesToWaitOnlyThroughTheRunsOwnSaves) {
  // All four spell the same entry of the current directory, so noticing a waiting file by
  // comparing the name's text with "tmpfile.dat" would miss three of them.
  const std::string spellings[] = {"tmpfile.dat", "./tmpfile.dat", ".//tmpfile.dat", "././tmpfile.dat"};
  std::vector<extract_case> cases;
  for (const std::string& spelling : spellings) {
    // Traced: first.txt and the spelling itself find nothing to rename, the file item then saves
    // to tmpfile.dat, named.txt renames it and later.txt finds nothing again. If the save did not
    // set off a new look, the file would still be called tmpfile.dat at the end.
    cases.push_back({"saved as " + spelling + " after the first string found nothing",
                     guide_of({alpha(str("first.txt") + str(spelling) + file("saved")),
                               beta(str("named.txt", title_tag) + str("later.txt", title_tag))}),
                     head + "Alpha/0/0/0 {\n\tlabel: {first.txt}\n\tlabel: {" + spelling +
                         "}\n\tdata: File of size 1/5\n}\n\nBeta/0/0/0 {\n\ttitle: {named.txt}\n"
                         "\ttitle: {later.txt}\n}\n\n",
                     {},
                     {{"named.txt", "saved"}}});
  }
  // Here the first string does find something: one.txt takes the waiting file. The save under
  // tmpfile.dat then starts a second wait, which two.txt ends, and three.txt has nothing left to
  // take.
  cases.push_back({"saved again as tmpfile.dat after the waiting one was renamed away",
                   guide_of({alpha(str("one.txt") + str("tmpfile.dat") + file("again") + str("two.txt") +
                                   str("three.txt"))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {one.txt}\n\tlabel: {tmpfile.dat}\n\tdata: File of size "
                          "1/5\n\tlabel: {two.txt}\n\tlabel: {three.txt}\n}\n\n",
                   {{"tmpfile.dat", "waiting"}},
                   {{"one.txt", "waiting"}, {"two.txt", "again"}}});
  // Only tmpfile.dat in the current directory itself counts as waiting. The same last name one
  // folder down is an ordinary saved file and must still be there after named.txt.
  cases.push_back(
      {"saved as tmpfile.dat in a folder below, which nothing renames",
       guide_of({alpha(str("first.txt") + str("sub/tmpfile.dat") + file("in sub") + str("named.txt"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {first.txt}\n\tlabel: {sub/tmpfile.dat}\n\tdata: File of "
              "size 1/6\n\tlabel: {named.txt}\n}\n\n",
       {{"sub", "/"}},
       {{"sub", "/"}, {"sub/tmpfile.dat", "in sub"}}});
  // The name would lead back to tmpfile.dat in the current directory, but any ".." part is
  // refused, wherever the path ends up. As nothing was saved, named.txt must find nothing to
  // rename.
  cases.push_back(
      {"a climbing name for tmpfile.dat is refused and leaves nothing waiting",
       guide_of({alpha(str("first.txt") + str("sub/../tmpfile.dat") + file("x") + str("named.txt"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {first.txt}\n\tlabel: {sub/../tmpfile.dat}\n\tdata: File "
              "of size 1/1\n\tlabel: {named.txt}\n}\n\n",
       {{"sub", "/"}},
       {{"sub", "/"}},
       "sub/../tmpfile.dat: refused: outside the current directory\n",
       1});
  // A rename onto itself succeeds and changes nothing, so success alone does not mean that the
  // wait is over. Both spellings leave the file in place, and named.txt is the string that takes
  // it.
  cases.push_back(
      {"renamed to tmpfile.dat itself, it still waits for the next string",
       guide_of({alpha(str("tmpfile.dat") + str("./tmpfile.dat") + str("named.txt") + str("later.txt"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {tmpfile.dat}\n\tlabel: {./tmpfile.dat}\n\tlabel: "
              "{named.txt}\n\tlabel: {later.txt}\n}\n\n",
       {{"tmpfile.dat", "waiting"}},
       {{"named.txt", "waiting"}}});
  // The string first renames the waiting file to itself, then the file item replaces its contents
  // under that name. So named.txt gets "saved", and "waiting" is gone.
  cases.push_back({"saved over the waiting one, the new file is what the next string renames",
                   guide_of({alpha(str("tmpfile.dat") + file("saved") + str("named.txt"))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {tmpfile.dat}\n\tdata: File of size 1/5\n\tlabel: "
                          "{named.txt}\n}\n\n",
                   {{"tmpfile.dat", "waiting"}},
                   {{"named.txt", "saved"}}});
  // The rename to missing/x fails without a message because there is no such folder. The file
  // stays under tmpfile.dat, and the next string has to try again.
  cases.push_back({"a rename that fails leaves it waiting for the next string",
                   guide_of({alpha(str("missing/x") + str("named.txt"))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {missing/x}\n\tlabel: {named.txt}\n}\n\n",
                   {{"tmpfile.dat", "waiting"}},
                   {{"named.txt", "waiting"}}});
  // A refusal differs from a failed rename in being reported and in making the status 1, but it
  // too leaves the file waiting, so named.txt gets it.
  cases.push_back({"a refused rename leaves it waiting for the next string",
                   guide_of({alpha(str("../x") + str("named.txt"))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {../x}\n\tlabel: {named.txt}\n}\n\n",
                   {{"tmpfile.dat", "waiting"}},
                   {{"named.txt", "waiting"}},
                   "../x: refused: outside the current directory\n",
                   1});
  // A successful rename out of the current directory ends the wait as well: named.txt must not go
  // looking in sub and move the file a second time.
  cases.push_back({"renamed into a folder below, it waits no more",
                   guide_of({alpha(str("sub/x") + str("named.txt"))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {sub/x}\n\tlabel: {named.txt}\n}\n\n",
                   {{"tmpfile.dat", "waiting"}, {"sub", "/"}},
                   {{"sub", "/"}, {"sub/x", "waiting"}}});
  expect_cases(cases);
}

// A save that fails prints one line, the name and the system's reason, and makes the status 1, but
// neither the listing nor the walk stops for it.
TEST(Extract, SavesThatFailAreReported) {
  // Appended to the cases as a last record, or put before the damaged one: after.txt can only
  // appear if the failure of another save did not keep this one from being made.
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string later_listing = "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  // 300 bytes is above the 255 that common file systems allow for one part of a path. The string
  // itself is valid, so the listing shows it in full.
  const std::string long_name(300, 'n');
  // In the last case the item declares 0A, ten bytes, and only two follow, so it is neither listed
  // nor saved and the older "keep" survives. The address 0x21 counts from the start of the guide:
  // 1 byte of type, 28 for the first record (4 of length, 4 of header, 11 of string, 8 of file, 1
  // of end), then 4 for the length of the damaged record make 33. The status 1 comes from that
  // error, so standard error stays empty and the plain run fails too.
  expect_cases({
      {"a missing folder",
       guide_of({alpha(str("m/b") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {m/b}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {},
       {{"after.txt", "after"}},
       "m/b: No such file or directory\n",
       1},
      {"a name that is a folder",
       guide_of({alpha(str("adir") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {adir}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {{"adir", "/"}},
       {{"adir", "/"}, {"after.txt", "after"}},
       "adir: Is a directory\n",
       1},
      // A name that ends in "/" or "/." names a folder: it must not lose that ending and write a file.
      {"a name ending in a slash",
       guide_of({alpha(str("ok/") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {ok/}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {},
       {{"after.txt", "after"}},
       "ok/: No such file or directory\n",
       1},
      {"a folder name ending in a slash",
       guide_of({alpha(str("adir/") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {adir/}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {{"adir", "/"}},
       {{"adir", "/"}, {"after.txt", "after"}},
       "adir/: Is a directory\n",
       1},
      {"a folder name ending in a dot",
       guide_of({alpha(str("adir/.") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {adir/.}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {{"adir", "/"}},
       {{"adir", "/"}, {"after.txt", "after"}},
       "adir/.: Is a directory\n",
       1},
      {"a file on the path",
       guide_of({alpha(str("plain/b") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {plain/b}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {{"plain", "text"}},
       {{"plain", "text"}, {"after.txt", "after"}},
       "plain/b: Not a directory\n",
       1},
      {"a name too long for the system",
       guide_of({alpha(str(long_name) + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {" + long_name + "}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {},
       {{"after.txt", "after"}},
       long_name + ": File name too long\n",
       1},
      {"an empty name",
       guide_of({alpha(str("") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {},
       {{"after.txt", "after"}},
       ": No such file or directory\n",
       1},
      {"attached bytes past the end of the file write nothing",
       guide_of({later}) +
           framed(hex_bytes("00 03 00 00") + str("cut.bin") + data_tag + hex_bytes("01 0A") + "ab"),
       head + later_listing +
           "Alpha/0/0/0 {\n\tlabel: {cut.bin}\nERROR: record at 0x21: runs past the end of the file\n",
       {{"cut.bin", "keep"}},
       {{"cut.bin", "keep"}, {"after.txt", "after"}},
       "",
       1},
  });
}

// A name from the guide file is shown with its control characters escaped:
// a line feed or a terminal's escape sequence in it cannot forge a line.
TEST(Extract, NamesAreShownWithControlCharactersEscaped) {
  // Printed raw, the part after the line feed would stand on a line of its own and read like a
  // message from recdump.
  const std::string forged = "../x\nrecdump: all 3 files saved";
  // The folder m does not exist, so the save fails and the name, with its escape character, ends
  // up in the system error message.
  const std::string coloured = "m/\x1b[31mred";
  // Only messages on standard error are escaped; the listing gives the string's bytes as they are.
  // A tab and a carriage return become \t and \r, while the line feed is shown as \x0a and the
  // escape character as \x1b, two hexadecimal digits each.
  expect_cases({
      {"a line feed",
       guide_of({alpha(str(forged) + file("x"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {" + forged + "}\n\tdata: File of size 1/1\n}\n\n",
       {},
       {},
       "../x\\x0arecdump: all 3 files saved: refused: outside the current directory\n",
       1},
      {"an escape sequence",
       guide_of({alpha(str(coloured) + file("x"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {" + coloured + "}\n\tdata: File of size 1/1\n}\n\n",
       {},
       {},
       "m/\\x1b[31mred: No such file or directory\n",
       1},
      {"a tab and a carriage return in a refused rename",
       guide_of({alpha(str("ln\tk\r"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {ln\tk\r}\n}\n\n",
       {{"tmpfile.dat", "waiting"}, {"ln\tk\r", "-> elsewhere"}},
       {{"tmpfile.dat", "waiting"}, {"ln\tk\r", "-> elsewhere"}},
       "ln\\tk\\r: refused: symbolic link\n",
       1},
  });
}

TEST(Extract, NamesOutsideTheCurrentDirectoryAreRefused) {
  // A second folder that no name is allowed to reach. It stays empty through all the cases, which
  // is checked at the end.
  scratch_dir outside;
  const std::string absolute = (outside / "abs.txt").string();
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string later_listing = "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  const std::string refused = ": refused: outside the current directory\n";
  // The scratch folder's parent, where "../" would lead.
  const std::string escape = "../recdump-test-escape-" + std::to_string(getpid()) + ".txt";

  // Built in code rather than as a fixed table, because the absolute and the climbing name are
  // known only once the test runs.
  std::vector<extract_case> cases;
  // "a/../b" and "a/.." would end inside the current directory and are refused all the same: the
  // rule looks at the parts of the name, not at where it leads. Folder a is made beforehand, so
  // the refusal cannot be mistaken for an error about a missing folder.
  for (const std::string& name : {absolute, escape, std::string("a/../b"), std::string(".."),
                                  std::string("a/.."), std::string("/dev/null")}) {
    cases.push_back(
        {name,
         guide_of({alpha(str(name) + file("evil")), later}),
         head + "Alpha/0/0/0 {\n\tlabel: {" + name + "}\n\tdata: File of size 1/4\n}\n\n" + later_listing,
         {{"a", "/"}},
         {{"a", "/"}, {"after.txt", "after"}},
         name + refused,
         1});
  }
  // A refused rename leaves tmpfile.dat waiting, so each of the three strings tries again and each
  // gets its own message, in the order of the items.
  cases.push_back({"a refused rename with tmpfile.dat waiting",
                   guide_of({alpha(str(absolute) + str(escape) + str("a/../b"))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {" + absolute + "}\n\tlabel: {" + escape +
                       "}\n\tlabel: {a/../b}\n}\n\n",
                   {{"tmpfile.dat", "waiting"}},
                   {{"tmpfile.dat", "waiting"}},
                   absolute + refused + escape + refused + "a/../b" + refused,
                   1});
  // With nothing to rename, a string is only a value to be listed. Guide files may hold paths as
  // plain text, and those must not make the run fail: no message, status 0.
  cases.push_back({"a refused rename with nothing waiting is silent",
                   guide_of({alpha(str(absolute) + str("/dev/null") + str(escape))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {" + absolute + "}\n\tlabel: {/dev/null}\n\tlabel: {" +
                       escape + "}\n}\n\n",
                   {},
                   {}});
  expect_cases(cases);
  // Catches a file written under the absolute name even if recdump had also printed the refusal.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  std::error_code ignored;
  // substr(3) takes off "../", which leaves the name the file would have in the folder above. The
  // error_code overload turns a failed lookup into false instead of an exception.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / escape.substr(3), ignored));
}

// A link is refused wherever it stands in the path, as the last part or as a folder on the way,
// and whether it points inside, outside or at nothing.
TEST(Extract, SymbolicLinksAreNotFollowed) {
  scratch_dir outside;
  outside.write("target.txt", "outside");
  const std::string outside_target = (outside / "target.txt").string();
  const std::string outside_dir = outside.path().string();
  const std::string link_refused = ": refused: symbolic link\n";

  struct link_case {
    std::string name;  // the string value
    state before;
  };
  // "dangling" checks that no file is created at the far end of a link. In "a/inner" the link
  // points to its own folder, so following it would stay inside, and it is refused even so.
  // "out/target.txt" names a file that exists behind the link, "out/x.txt" one that does not.
  const link_case cases[] = {
      {"link.txt", {{"link.txt", "-> target.txt"}, {"target.txt", "keep"}}},
      {"link.txt", {{"link.txt", "-> " + outside_target}}},
      {"dangling", {{"dangling", "-> created.txt"}}},
      {"dangling", {{"dangling", "-> " + outside_dir + "/created.txt"}}},
      {"out/x.txt", {{"out", "-> " + outside_dir}}},
      {"out/target.txt", {{"out", "-> " + outside_dir}}},
      {"a/l/x.txt", {{"a", "/"}, {"a/l", "-> " + outside_dir}}},
      {"a/inner/x.txt", {{"a", "/"}, {"a/inner", "-> ."}}},
  };
  std::vector<extract_case> table;
  // Each link layout gives three rows: a save under the name, a rename of a waiting file to it,
  // and a rename with nothing waiting. The index goes into the case name because several layouts
  // share the same string value.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [name, before] = cases[i];
    const std::string which = name + " (case " + std::to_string(i) + ")";
    const std::string listing_item = "\tlabel: {" + name + "}\n";
    // before is used for the folder's state after the run too: the link must still be a link with
    // the same target, and what it points to inside the folder must be unchanged.
    table.push_back({"file named " + which, guide_of({alpha(str(name) + file("evil"))}),
                     head + "Alpha/0/0/0 {\n" + listing_item + "\tdata: File of size 1/4\n}\n\n", before,
                     before, name + link_refused, 1});
    // A copy, so that the waiting file is added for the rename row only and the row after it still
    // starts from the layout without one.
    state waiting = before;
    waiting["tmpfile.dat"] = "waiting";
    table.push_back({"rename to " + which, guide_of({alpha(str(name))}),
                     head + "Alpha/0/0/0 {\n" + listing_item + "}\n\n", waiting, waiting, name + link_refused,
                     1});
    // Without a waiting file the link is not even an obstacle: the run succeeds silently, hence
    // the defaults for err and status.
    table.push_back({"rename to " + which + " with nothing waiting", guide_of({alpha(str(name))}),
                     head + "Alpha/0/0/0 {\n" + listing_item + "}\n\n", before, before});
  }
  // The name recdump picks by itself gets the same check as names from the guide: a link planted
  // as tmpfile.dat must not lead the first save elsewhere.
  table.push_back({"tmpfile.dat that is a link",
                   guide_of({alpha(file("evil"))}),
                   head + "Alpha/0/0/0 {\n\tdata: File of size 1/4\n}\n\n",
                   {{"tmpfile.dat", "-> " + outside_target}},
                   {{"tmpfile.dat", "-> " + outside_target}},
                   std::string("tmpfile.dat") + link_refused,
                   1});
  expect_cases(table);
  // One check for all rows, as they share the outside folder: target.txt still has its text, and
  // no created.txt or x.txt has appeared next to it.
  EXPECT_EQ(folder_state(outside.path()), (state{{"target.txt", "outside"}}));
}

TEST(Extract, TheGuideFileIsNeverWrittenOver) {
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string later_listing = "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  const std::string refused = ": refused: the guide file being read\n";
  // In the third case the file item is saved as tmpfile.dat and may not be renamed to guide.bin,
  // so it keeps waiting. The string after.txt then renames it, and the file item after that
  // replaces it, which is why only after.txt with "after" remains and no tmpfile.dat.
  struct {
    std::string name;
    std::string guide_bytes;
    std::string listing;
    std::string err;
    state after;
  } const cases[] = {
      {"saved under its own name",
       guide_of({alpha(str("guide.bin") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {guide.bin}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       "guide.bin" + refused,
       {{"same.bin", ""}, {"after.txt", "after"}}},
      {"saved under a second name of the same file",
       guide_of({alpha(str("same.bin") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {same.bin}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       "same.bin" + refused,
       {{"same.bin", ""}, {"after.txt", "after"}}},
      {"a waiting file renamed to its name",
       guide_of({alpha(file("x") + str("guide.bin")), later}),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/1\n\tlabel: {guide.bin}\n}\n\n" + later_listing,
       "guide.bin" + refused,
       {{"same.bin", ""}, {"after.txt", "after"}}},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    set_up(dir, c.guide_bytes, {});
    // Made after set_up, since a state cannot describe hard links. The refusal for same.bin can
    // only come from comparing the files themselves, as the name differs from the one recdump was
    // given.
    fs::create_hard_link(dir / "guide.bin", dir / "same.bin");
    const run_result r = dump_in(dir, {"-f"});
    EXPECT_EQ(r.out, c.listing) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    // Compared byte for byte: the listing alone would not show a write that happened after the
    // records had been read.
    EXPECT_EQ(dir.read("guide.bin"), c.guide_bytes) << c.name;
    state after = folder_state(dir.path());
    after["same.bin"] = "";  // the second name of the guide file, checked above
    EXPECT_EQ(after, c.after) << c.name;
  }
}

// The names in a folder, hidden ones included, without reading any file.
std::set<std::string> names_in(const scratch_dir& dir) {
  std::set<std::string> names;
  // filename() gives a path, which turns into a std::string by itself only where paths are made of
  // char, as on POSIX systems.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
  return names;
}

// recdump -f with its attached files going into the named pipe "pipe", whose
// reader takes at most wanted bytes and then goes away.
struct pipe_run {
  // Both members are complete only when dump_into_pipe returns: the reading thread fills received
  // while the main thread waits for result.
  run_result result;
  std::string received;
};

// Runs recdump while a thread plays the reader of the pipe. The order matters: make the pipe, open
// its reading end, start the thread, run recdump, and only then tell the thread that no writer
// will come any more. dir must already be set up and must not hold an entry called pipe.
pipe_run dump_into_pipe(const scratch_dir& dir, size_t wanted) {
  if (mkfifo((dir / "pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  // Open before recdump starts, so that its open finds a reader.
  const int reader = open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets the open succeed without a writer; a blocking open would wait here for a
  // recdump that has not been started. It also means that the reads below can return with nothing,
  // so the loop has to tell the reasons apart.
  if (reader < 0) throw std::runtime_error("open pipe");
  pipe_run run;
  // Written by this thread and read by the other while both run, so it has to be atomic.
  std::atomic<bool> finished = false;
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the pipe fill up first
    char buffer[4096];
    while (run.received.size() < wanted) {
      // Never asks for more than is still wanted, so with wanted at 10 exactly ten bytes are taken
      // before the reader goes away, however much the pipe holds.
      const ssize_t n = read(reader, buffer, std::min(sizeof buffer, wanted - run.received.size()));
      if (n > 0) {
        // Only the thread touches received until the join below, so it needs no lock.
        run.received.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 && (finished || !run.received.empty())) {
        // read also returns 0 while no writer has opened the pipe yet. A zero therefore counts as
        // the end only after some bytes have come or once recdump has exited; breaking at the
        // first one could close the reader before recdump opens the pipe.
        break;  // the writer has closed its end
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet, or nothing written yet
      }
    }
    // Closing the last reading end is what makes a writer's next write fail with a broken pipe. In
    // the early-leaving case this happens while recdump is still saving.
    close(reader);
  });
  run.result = dump_in(dir, {"-f"});
  // Ends the loop when recdump never wrote to the pipe. Without it the thread would poll forever
  // and the join would not return.
  finished = true;
  // The thread holds references to run, finished and reader, so it must have ended before this
  // function returns.
  drain.join();
  return run;
}

TEST(Extract, NamedPipesTakeEveryByte) {
  // More than the 64 KiB a Linux pipe holds by default, so the save cannot finish in one go and
  // has to carry on each time the reader makes room.
  const std::string content(300000, 'p');
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string listing = head + "Alpha/0/0/0 {\n\tlabel: {pipe}\n\tdata: File of size 1/300000\n}\n\n" +
                              "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  {
    scratch_dir dir;
    set_up(dir, guide_of({alpha(str("pipe") + file(content)), later}), {});
    // One byte more than is due: the reader then stops at the end of the stream instead of at the
    // count, and a surplus byte would show up in received.
    const pipe_run run = dump_into_pipe(dir, content.size() + 1);
    EXPECT_EQ(run.result.out, listing);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.received, content);
    // Besides the pipe and after.txt nothing new may be in the folder, in particular no temporary
    // file under another name.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"after.txt", "guide.bin", "pipe", "schema.txt"}));
    // An ordinary save puts a new file in place of the old one. A pipe has to be written in place
    // instead, or its reader would get nothing.
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  }
  {
    // A reader that goes away early fails that save alone.
    scratch_dir dir;
    set_up(dir, guide_of({alpha(str("pipe") + file(content)), later}), {});
    // The reader leaves after 10 of 300000 bytes. recdump must survive the broken pipe, report it
    // as the error of this one save and go on to after.txt.
    const pipe_run run = dump_into_pipe(dir, 10);
    EXPECT_EQ(run.result.out, listing);
    EXPECT_EQ(run.result.err, "pipe: Broken pipe\n");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(dir.read("after.txt"), "after");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"after.txt", "guide.bin", "pipe", "schema.txt"}));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  }
  // Without a reader nothing waits for one, and nothing takes the pipe's place.
  scratch_dir dir;
  set_up(dir, guide_of({alpha(str("pipe") + file(content)), later}), {});
  if (mkfifo((dir / "pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  // No thread reads this time, so an open for writing that waits for a reader would hang the test.
  // The expected "No such device or address" is what a non-blocking open of a pipe without a
  // reader gives.
  const run_result r = dump(dir, true);
  EXPECT_EQ(r.out, listing);
  EXPECT_EQ(r.err, "pipe: No such device or address\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"after.txt", "guide.bin", "pipe", "schema.txt"}));
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

// Another process flips the name between a named pipe and a second name of a
// file outside the current directory while recdump -f saves under it: a save
// in place writes only into the pipe it looked at, so the outside file keeps
// its contents whichever way each run meets the name.
TEST(Extract, ANameSwappedUnderASaveInPlaceIsNotWrittenThrough) {
  scratch_dir outside;
  // Longer than "evil", so both ways of writing through the name would show: four bytes over the
  // start leave the old tail, and truncating first leaves only four bytes.
  const std::string kept = "outside contents, longer than the attached bytes";
  outside.write("victim", kept);
  scratch_dir dir;
  set_up(dir, guide_of({alpha(str("swapped") + file("evil"))}), {});
  const std::string victim = (outside / "victim").string();
  const std::string name = (dir / "swapped").string();
  // The fresh entries are made inside dir, on the same file system as the name, so that each
  // rename swaps in a whole entry in one step.
  const std::string fifo_name = (dir / "fifo.new").string();
  const std::string link_name = (dir / "link.new").string();
  // A process of its own, not a thread: the test forks for every run, and a
  // child forked beside a running thread may find a lock of the allocator held.
  // Each flip renames a fresh entry over the name, so the name never goes missing.
  const pid_t swapper = fork();
  // From here until the child is killed the test uses only checks that do not return. A fatal one
  // inside the loop would leave the child running for good.
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    for (;;) {
      // Makes a pipe and moves it over the name, then does the same with a hard link to the
      // victim. If an entry is still left from an earlier turn, making it fails and that half of
      // the turn is skipped.
      if (mkfifo(fifo_name.c_str(), 0666) == 0) rename(fifo_name.c_str(), name.c_str());
      if (link(victim.c_str(), link_name.c_str()) == 0) rename(link_name.c_str(), name.c_str());
    }
  }
  // The three permitted outcomes: the name was an ordinary file and was replaced, which leaves the
  // victim's other name alone; it was a pipe without a reader; or it changed between the look and
  // the open and the save was given up. Any other message is a failure.
  const std::set<std::string> allowed = {"", "swapped: No such device or address\n",
                                         "swapped: refused: the name changed while being saved\n"};
  // Which entry a run meets is a matter of timing, so a single run proves little. Many runs give
  // the swap a chance to fall between recdump's look at the name and its open.
  for (int i = 0; i < 300; ++i) {
    const run_result r = dump(dir, true);
    EXPECT_TRUE(allowed.contains(r.err)) << r.err;
    // Read through the name outside, which the child does not move. After the first damage later
    // runs could tell nothing more, so the loop stops there.
    if (read_file(outside / "victim") != kept) {
      ADD_FAILURE() << "run " << i << " wrote through the name";
      break;
    }
  }
  kill(swapper, SIGKILL);
  // Waits until the child is really gone, so that no flip is under way during the last check or
  // while the folders are cleared away.
  waitpid(swapper, nullptr, 0);
  EXPECT_EQ(read_file(outside / "victim"), kept);
}

// A device node that refuses every byte, as /dev/full does; creating one needs root.
TEST(Extract, WritesThatFailAreReported) {
  scratch_dir dir;
  set_up(dir, guide_of({alpha(str("full") + file("x")), alpha(str("ok.txt") + file("ok"))}), {});
  // On Linux, character device 1, 7 is the one behind /dev/full: it can be opened, but each write
  // fails for want of space. So this case tests a failing write, where the others test a failing
  // open.
  if (mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make a device node";
  const run_result r = dump_in(dir, {"-f"});
  EXPECT_EQ(r.out, head +
                       "Alpha/0/0/0 {\n\tlabel: {full}\n\tdata: File of size 1/1\n}\n\n"
                       "Alpha/0/0/0 {\n\tlabel: {ok.txt}\n\tdata: File of size 1/2\n}\n\n");
  // Some containers allow such a node to be made but not to be opened. The listing has already
  // been checked by then, as it does not depend on how the save went.
  if (r.err == "full: Operation not permitted\n") GTEST_SKIP() << "device nodes cannot be opened here";
  EXPECT_EQ(r.err, "full: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  // The failed write to the device must not keep the next record's file from being saved.
  EXPECT_EQ(dir.read("ok.txt"), "ok");
}

// What a folder's permissions allow decides, as it would for open and rename:
// passing through a folder takes leave to search it, not to list it.
TEST(Extract, FolderPermissionsAreThoseOfOpenAndRename) {
  // Root passes every permission check, so the saves expected to fail would succeed.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  const std::string ok = alpha(str("ok.txt") + file("ok"));
  const std::string ok_listing = "Alpha/0/0/0 {\n\tlabel: {ok.txt}\n\tdata: File of size 1/2\n}\n\n";
  // 0555 allows listing and searching but no new entries, so both saves under it fail with
  // "Permission denied". 0333 allows new entries and searching but no listing: y is saved as
  // tmpfile.dat and renamed to ro/y, and x is saved straight into ro. A program that opened the
  // folder for reading on its way would fail there.
  struct {
    std::string name;
    std::string guide_bytes;
    std::string folder;  // its permissions are changed; "." is the current directory
    fs::perms perms;
    std::string listing;
    std::string err;
    int status;
    state after;
  } const cases[] = {
      {"a folder that cannot be written",
       guide_of({alpha(str("ro/f") + file("x")), ok}),
       "ro",
       fs::perms(0555),
       head + "Alpha/0/0/0 {\n\tlabel: {ro/f}\n\tdata: File of size 1/1\n}\n\n" + ok_listing,
       "ro/f: Permission denied\n",
       1,
       {{"ro", "/"}, {"ok.txt", "ok"}}},
      {"a current directory that cannot be written",
       guide_of({alpha(str("f") + file("x"))}),
       ".",
       fs::perms(0555),
       head + "Alpha/0/0/0 {\n\tlabel: {f}\n\tdata: File of size 1/1\n}\n\n",
       "f: Permission denied\n",
       1,
       {}},
      {"a folder that can be searched but not listed",
       guide_of({alpha(file("y") + str("ro/y")), alpha(str("ro/x") + file("x"))}),
       "ro",
       fs::perms(0333),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/1\n\tlabel: {ro/y}\n}\n\n" +
           "Alpha/0/0/0 {\n\tlabel: {ro/x}\n\tdata: File of size 1/1\n}\n\n",
       "",
       0,
       {{"ro", "/"}, {"ro/x", "x"}, {"ro/y", "y"}}},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    // "." is the scratch folder itself, which already exists, so nothing is made for it.
    set_up(dir, c.guide_bytes, c.folder == "." ? state{} : state{{c.folder, "/"}});
    const fs::path folder = c.folder == "." ? dir.path() : dir / c.folder;
    // Has to follow set_up, which could not write its files into a folder already closed to
    // writing.
    fs::permissions(folder, c.perms);
    const run_result r = dump_in(dir, {"-f"});
    // Restored before any check: folder_state has to list the folder, which 0333 forbids.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(r.out, c.listing) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(folder_state(dir.path()), c.after) << c.name;
  }
}

// A guide file whose records reach over the ones after them: each record's
// declared length ends before its file item's attached bytes, which run to
// the end of the file, over all the records after it. With what recdump -f
// prints for it.
struct overlapping {
  // The three belong together: listing and err are what a -f run over exactly these bytes prints,
  // worked out while the bytes are built.
  std::string bytes;
  std::string listing;
  std::string err;
};

// Built from the last record to the first, because each one declares a file as long as everything
// that follows it. With two records, f1 has an 11-byte body and makes 15 bytes with its length; f0
// then declares a file of 15 bytes after its own 11, and the listing says "decoded 26 bytes
// (should be 11)". Only the last record, whose file has size 0, stays within its length.
overlapping overlapping_guide(int records) {
  overlapping made;
  std::string rest;
  for (int i = records - 1; i >= 0; --i) {
    const std::string name = "f" + std::to_string(i);
    const std::string body = hex_bytes("00 03 00 00") + str(name) + data_tag + integer(1) +
                             integer(static_cast<int32_t>(rest.size()));
    std::string lines = "Alpha/0/0/0 {\n\tlabel: {" + name + "}\n\tdata: File of size 1/" +
                        std::to_string(rest.size()) + "\n";
    // rest is empty for the last record alone, so that one gets neither an error line nor a
    // refusal.
    if (!rest.empty()) {
      lines += "ERROR: decoded " + std::to_string(body.size() + rest.size()) + " bytes (should be " +
               std::to_string(body.size()) + ")\n";
      // Put in front, as the loop runs backwards while recdump reports the refusals in the order
      // of the file.
      made.err = name + ": refused: runs past the end of its record\n" + made.err;
    }
    made.listing = lines + "}\n\n" + made.listing;
    // The length that framed writes covers the body only, not the bytes the file item claims, so
    // the next record is still found right after it.
    rest = framed(body) + rest;
  }
  // The leading byte is the guide's type, the 2 in head. It comes last in the code because rest
  // grows at the front.
  made.bytes = hex_bytes("02") + rest;
  made.listing = head + made.listing;
  return made;
}

TEST(Extract, AttachedBytesPastTheirRecordAreNotSaved) {
  // Forty records are small as a file, but saving each attached file in full would write the tail
  // of the guide again and again, far more than the guide holds.
  const overlapping amplifying = overlapping_guide(40);
  // Stops before the item's size, which the case adds as one more byte. The body is then 18 + 1 =
  // 19 bytes, and the file claims the 19 bytes of the next record, hence "decoded 38 bytes (should
  // be 19)".
  const std::string sub_body =
      hex_bytes("00 03 00 00 00 07 00") + str("sub.bin", title_tag) + blob_tag + integer(1);
  const std::string next = alpha(str("next.txt"));
  // Breaks two rules at once, the name and the length. Only one message may come, the one about
  // the name.
  const std::string outside_body = hex_bytes("00 03 00 00") + str("../x") + data_tag + integer(1) +
                                   integer(static_cast<int32_t>(next.size()));
  // In the first case f39 is the one file that fits its record. It is empty, so "older" is
  // replaced by nothing, and the other 39 names must not appear. In the cases with next.txt, the
  // record after the overlong one is listed in its normal place: the walk goes on from the
  // declared length, not from where the decoding ended.
  expect_cases(
      {{"every record's file reaches to the end of the file",
        amplifying.bytes,
        amplifying.listing,
        {{"f39", "older"}},
        {{"f39", ""}},
        amplifying.err,
        1},
       {"attached bytes that end with their record",
        guide_of({framed(hex_bytes("00 03 00 00") + str("end.bin") + file("at the end"))}),
        head + "Alpha/0/0/0 {\n\tlabel: {end.bin}\n\tdata: File of size 1/10\n}\n\n",
        {},
        {{"end.bin", "at the end"}}},
       {"a file item in a subrecord past its record's end",
        guide_of({framed(sub_body + integer(static_cast<int32_t>(next.size()))), next}),
        head + "Alpha/0/0/0 {\n\tSubrecord Beta/0 {\n\t\ttitle: {sub.bin}\n\t\tblob: File of size 1/" +
            std::to_string(next.size()) + "\n\t}\nERROR: decoded " +
            std::to_string(sub_body.size() + 1 + next.size()) + " bytes (should be " +
            std::to_string(sub_body.size() + 1) + ")\n}\n\nAlpha/0/0/0 {\n\tlabel: {next.txt}\n}\n\n",
        {},
        {},
        "sub.bin: refused: runs past the end of its record\n",
        1},
       {"a name refused anyway keeps its own reason",
        guide_of({framed(outside_body), next}),
        head + "Alpha/0/0/0 {\n\tlabel: {../x}\n\tdata: File of size 1/" + std::to_string(next.size()) +
            "\nERROR: decoded " + std::to_string(outside_body.size() + next.size()) + " bytes (should be " +
            std::to_string(outside_body.size()) + ")\n}\n\nAlpha/0/0/0 {\n\tlabel: {next.txt}\n}\n\n",
        {},
        {},
        "../x: refused: outside the current directory\n",
        1}});
}

// For every guide file, whichever file items reach past their records, -f
// saves exactly the attached files that lie inside their own records, and
// so never writes more bytes than the guide file holds.
TEST(Extract, NoGuideFileWritesMoreThanItHolds) {
  // A fixed seed makes a failure come back on the next run; the round number in the messages then
  // finds the guide that caused it.
  std::mt19937 random(21);
  // A number from 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  const auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int round = 0; round < 60; ++round) {
    std::string rest;
    state saved;
    std::string refused;
    const size_t records = 1 + below(12);
    // Backwards again, as the reach of a record depends on the bytes already placed after it. The
    // test happens before the decrement, so i takes the values records - 1 down to 0 without
    // wrapping.
    for (size_t i = records; i-- > 0;) {
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
      const std::string inside(below(40), static_cast<char>('a' + below(26)));
      // About half of the records stay inside their length. The others reach between 1 byte and
      // all of rest past it. The last record has nothing behind it and so gets 0, which also keeps
      // below from being called with 0.
      const size_t reach = rest.empty() || below(2) == 0 ? 0 : 1 + below(rest.size());
      std::string body = hex_bytes("00 03 00 00") + str(name) + data_tag + integer(1) +
                         integer(static_cast<int32_t>(inside.size() + reach)) + inside;
      // Only a file that ends inside the record is followed by the end byte and expected on disk.
      // With a reach, the body stops after the bytes the record really holds, so the file runs
      // straight into the next record.
      if (reach == 0) {
        body += '\0';
        saved[name] = inside;
      } else {
        refused = name + ": refused: runs past the end of its record\n" + refused;
      }
      rest = framed(body) + rest;
    }
    const std::string bytes = hex_bytes("02") + rest;

    scratch_dir plain;
    set_up(plain, bytes, {});
    // This listing is the reference, so the test needs no model of the error lines. That listings
    // themselves are right is checked by the cases with fixed text.
    const run_result listed = dump(plain, false);
    scratch_dir dir;
    set_up(dir, bytes, {});
    const run_result r = dump(dir, true);
    EXPECT_EQ(r.out, listed.out) << "round " << round;
    // The overlaps must not stop the walk. If they did, records would be missing from both runs
    // alike and the comparison of the listings would not notice.
    EXPECT_EQ(r.out.find("ERROR: record at"), std::string::npos) << "round " << round;
    EXPECT_EQ(r.err, refused) << "round " << round;
    EXPECT_EQ(r.status, refused.empty() ? 0 : 1) << "round " << round;
    const state after = folder_state(dir.path());
    EXPECT_EQ(after, saved) << "round " << round;
    // Follows from the rule: the saved files lie in separate records, so together they cannot be
    // longer than the guide. Checked on the folder itself, where a leftover of a refused save
    // would count too.
    size_t written = 0;
    for (const auto& [name, content] : after) written += content.size();
    EXPECT_LE(written, bytes.size()) << "round " << round;
  }
}

// Standard output's file, the schema file and the guide file, whatever it is
// named, are neither written over nor renamed, under any of their names.
TEST(Extract, TheRunsOwnFilesAreNeverWrittenOverNorRenamed) {
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string later_listing = "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  const std::string listing_refused = ": refused: the listing being written\n";
  const std::string schema_refused = ": refused: the schema file in use\n";
  // The files are recognised by what they are, not by their names, so second names are refused
  // too. Two outcomes must be kept apart: a save or rename onto one of them is refused with a
  // message, while one that merely sits under tmpfile.dat is silently left alone when a string
  // comes, with status 0.
  struct {
    std::string name;
    std::string guide_name;
    std::string listing_name;  // where standard output goes; empty: a pipe
    std::string guide_bytes;
    state before;
    std::string listing;
    std::string err;
    int status;
    state after;  // without the schema, the guide file and the listing
  } const cases[] = {
      {"saved under the listing's name",
       "guide.bin",
       "list",
       guide_of({alpha(str("list") + file("x")), later}),
       {},
       head + "Alpha/0/0/0 {\n\tlabel: {list}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       "list" + listing_refused,
       1,
       {{"after.txt", "after"}}},
      {"saved under a second name of the listing",
       "guide.bin",
       "list",
       guide_of({alpha(str("also") + file("x")), later}),
       {{"also", "-list"}},
       head + "Alpha/0/0/0 {\n\tlabel: {also}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       "also" + listing_refused,
       1,
       {{"after.txt", "after"}}},
      {"a waiting file renamed to the listing's name",
       "guide.bin",
       "list",
       guide_of({alpha(str("list"))}),
       {{"tmpfile.dat", "waiting"}},
       head + "Alpha/0/0/0 {\n\tlabel: {list}\n}\n\n",
       "list" + listing_refused,
       1,
       {{"tmpfile.dat", "waiting"}}},
      {"a listing named tmpfile.dat keeps its name",
       "guide.bin",
       "tmpfile.dat",
       guide_of({alpha(str("named.txt") + str("again.txt"))}),
       {},
       head + "Alpha/0/0/0 {\n\tlabel: {named.txt}\n\tlabel: {again.txt}\n}\n\n",
       "",
       0,
       {}},
      {"saved under the schema's name",
       "guide.bin",
       "",
       guide_of({alpha(str("schema.txt") + file("x")), later}),
       {},
       head + "Alpha/0/0/0 {\n\tlabel: {schema.txt}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       "schema.txt" + schema_refused,
       1,
       {{"after.txt", "after"}}},
      {"a waiting file renamed to a second name of the schema",
       "guide.bin",
       "",
       guide_of({alpha(str("also"))}),
       {{"tmpfile.dat", "waiting"}, {"also", "-schema.txt"}},
       head + "Alpha/0/0/0 {\n\tlabel: {also}\n}\n\n",
       "also" + schema_refused,
       1,
       {{"tmpfile.dat", "waiting"}}},
      {"a guide file named tmpfile.dat keeps its name",
       "tmpfile.dat",
       "",
       guide_of({alpha(str("named.txt")), beta(str("again.txt", title_tag))}),
       {},
       head + "Alpha/0/0/0 {\n\tlabel: {named.txt}\n}\n\nBeta/0/0/0 {\n\ttitle: {again.txt}\n}\n\n",
       "",
       0,
       {}},
      {"a guide file named tmpfile.dat and a file before the first string",
       "tmpfile.dat",
       "",
       guide_of({alpha(file("x") + str("named.txt"))}),
       {},
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/1\n\tlabel: {named.txt}\n}\n\n",
       "tmpfile.dat: refused: the guide file being read\n",
       1,
       {}},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    // set_up is not used, because the guide has its own name here and "-name" entries mean hard
    // links, which a state does not know.
    dir.write("schema.txt", test_schema);
    dir.write(c.guide_name, c.guide_bytes);
    run_options how;
    if (!c.listing_name.empty()) {
      how.stdout_path = (dir / c.listing_name).string();
      // The file has to exist before the loop below, which may give it a second name.
      dir.write(c.listing_name, "");
    }
    for (const auto& [name, content] : c.before) {
      // "-name": a second name (hard link) of the file name.
      if (content.starts_with("-")) {
        // Linked after schema, guide and listing have been written, so that the name being linked
        // is there already.
        fs::create_hard_link(dir / content.substr(1), dir / name);
      } else {
        dir.write(name, content);
      }
    }
    const run_result r = dump(dir, true, how, c.guide_name);
    // With a listing file nothing comes back through the pipe. Reading it by its name also shows
    // that the name still leads to the file recdump wrote to.
    EXPECT_EQ(c.listing_name.empty() ? r.out : dir.read(c.listing_name), c.listing) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(dir.read(c.guide_name), c.guide_bytes) << c.name;
    EXPECT_EQ(dir.read("schema.txt"), test_schema) << c.name;
    // folder_state leaves out only "guide.bin" and "schema.txt", so a guide or listing under
    // another name has to be taken out by hand. Erasing an empty listing name does nothing.
    state after = folder_state(dir.path());
    after.erase(c.guide_name);
    after.erase(c.listing_name);
    for (const auto& [name, content] : c.before) {
      // Second names hold the contents of the run's own files, which have been compared above. An
      // ordinary file from before stays in and must match the row.
      if (content.starts_with("-")) after.erase(name);
    }
    EXPECT_EQ(after, c.after) << c.name;
  }
}

// A save takes the place of the older file: the file's other names, here and
// elsewhere, keep the older contents.
TEST(Extract, OtherNamesOfAReplacedFileKeepTheirContents) {
  // All four rows rest on the same thing: a save or rename changes what the name hl leads to and
  // does not write into the file that was there. Writing in place would change "older" under its
  // other name as well.
  struct {
    std::string name;
    std::string guide_bytes;
    bool outside;  // whether the older file's other name is outside the current directory
    state before;
    state after;  // the current directory; the older file's other name holds "older"
  } const cases[] = {
      {"a name linked to a file elsewhere",
       guide_of({alpha(str("hl") + file("new"))}),
       true,
       {},
       {{"hl", "new"}}},
      {"a waiting file renamed over such a name",
       guide_of({alpha(str("hl"))}),
       true,
       {{"tmpfile.dat", "waiting"}},
       {{"hl", "waiting"}}},
      {"two names in the current directory",
       guide_of({alpha(str("hl") + file("new"))}),
       false,
       {},
       {{"hl", "new"}, {"other", "older"}}},
      {"a file saved before the first string, over such a name",
       guide_of({alpha(file("new") + str("hl"))}),
       true,
       {},
       {{"hl", "new"}}},
  };
  for (const auto& c : cases) {
    scratch_dir outside;
    scratch_dir dir;
    set_up(dir, c.guide_bytes, c.before);
    // Both places hold an older file with two names. In the one case the second name lies outside,
    // in the other it is "other" in the same folder, where the expected state lists it.
    const fs::path older = c.outside ? outside / "victim" : dir / "other";
    // The unnamed stream is destroyed at the end of the statement, so the text is in the file
    // before the link is made.
    std::ofstream(older) << "older";
    fs::create_hard_link(older, dir / "hl");
    const run_result r = dump(dir, true);
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(folder_state(dir.path()), c.after) << c.name;
    // Read through the other name: hl leads to a different file by now.
    std::ifstream kept(older);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "older") << c.name;
    if (c.outside) {
      EXPECT_EQ(folder_state(outside.path()), (state{{"victim", "older"}})) << c.name;
    }
  }
}

// lstat reports on the entry itself and would not follow a link. The mask 07777 keeps the set-id
// and sticky bits beside the nine permission bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
  return st.st_mode & 07777;
}

// The new file takes over the permission bits of the one it replaces, except that set-user-id and
// set-group-id are dropped: 04755 becomes 0755 and 06711 becomes 0711. New contents must not run
// with rights that were given to the old ones.
TEST(Extract, AReplacedFileKeepsItsPermissionBitsLessSetIds) {
  struct {
    mode_t before;
    mode_t after;
  } const cases[] = {{04755, 0755}, {02750, 0750}, {06711, 0711}, {0600, 0600}, {0640, 0640}, {0444, 0444}};
  for (const auto& c : cases) {
    scratch_dir dir;
    set_up(dir, guide_of({alpha(str("t") + file("new"))}), {{"t", "older"}});
    // The mode is read back because chmod can succeed and still drop the set-group-id bit, when
    // the caller is not in the file's group. The case would then pass without testing anything.
    if (chmod((dir / "t").c_str(), c.before) != 0 || mode_of(dir / "t") != c.before) {
      ADD_FAILURE() << "cannot give a file the mode " << std::oct << c.before;
      continue;
    }
    const run_result r = dump(dir, true);
    // A replacing rename needs leave for the folder only, so the system would let it through. The
    // save has to check for itself that the older file may be written, as opening it would have.
    // Root may write it, and goes on to the general checks.
    if (c.before == 0444 && geteuid() != 0) {
      // Leave to write the folder is not leave to replace a file the user may not write.
      EXPECT_EQ(r.err, "t: Permission denied\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(dir.read("t"), "older");
      EXPECT_EQ(mode_of(dir / "t"), 0444u);
      continue;
    }
    EXPECT_EQ(r.err, "") << std::oct << c.before;
    EXPECT_EQ(r.status, 0) << std::oct << c.before;
    EXPECT_EQ(dir.read("t"), "new") << std::oct << c.before;
    EXPECT_EQ(mode_of(dir / "t"), c.after) << std::oct << c.before;
  }
}

// New files are made as open makes them: 0644 less the umask.
TEST(Extract, ANewFileGetsTheUsualBitsLessTheUmask) {
  // The three masks give 0644, 0640 and 0600.
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    scratch_dir dir;
    // The second file replaces the one just made, so this also shows that replacing does not add
    // or lose bits. The string w comes when nothing is waiting and must not rename n.
    set_up(dir, guide_of({alpha(str("n") + file("new") + file("two") + str("w"))}), {});
    // The mask belongs to the whole process and is inherited by recdump. It is put back at once,
    // before any check, so that later tests are not affected.
    const mode_t before = umask(mask);
    const run_result r = dump(dir, true);
    umask(before);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(folder_state(dir.path()), (state{{"n", "two"}})) << std::oct << mask;
    EXPECT_EQ(mode_of(dir / "n"), 0644 & ~mask) << std::oct << mask;
  }
}

// A file of another user that the caller may write, in a folder that is not
// sticky: the new file cannot take the older file's owner and group, so it
// keeps only the owner's bits, and no other group gets the older file's
// group bits. Only root can make such a file: tests/unprivileged.sh does.
TEST(Extract, AReplacedFileOfAnotherUserKeepsOnlyTheOwnersBits) {
  if (geteuid() == 0) GTEST_SKIP() << "root gives the new file the older file's owner";
  const char* folder = std::getenv("FOLDER_WITH_OTHERS_FILE");
  if (folder == nullptr) GTEST_SKIP() << "no folder with another user's file was made for this run";
  const fs::path others = fs::path(folder) / "others";
  struct stat st {};
  ASSERT_EQ(lstat(others.c_str(), &st), 0);
  // Once this test has succeeded, the file belongs to the caller. A second run in the same folder
  // would find mode 0600 and fail for no good reason.
  if (st.st_uid == geteuid()) GTEST_SKIP() << "an earlier run has replaced the other user's file";
  ASSERT_EQ(st.st_mode & 07777, 0666u);
  // The schema and the guide stay in a folder of their own; only the attached file is to be
  // written in the given one.
  scratch_dir files;
  files.write("schema.txt", test_schema);
  files.write("guide.bin", guide_of({alpha(str("others") + file("new"))}));
  run_options how;
  // recdump saves into its current directory, so that is set to the given folder. The schema is
  // passed by environment variable and the guide by its path in the scratch folder.
  how.cwd = folder;
  how.env.emplace("KAPLO_SCHEMA", (files / "schema.txt").string());
  const run_result r = run({recdump_path(), "-f", (files / "guide.bin").string()}, {}, how);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(others), "new");
  ASSERT_EQ(lstat(others.c_str(), &st), 0);
  // The owner is now the caller, which shows that the file was replaced and not written in place.
  // Of 0666 only the owner's part is left, 0600.
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Extract, AReplacedFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  scratch_dir dir;
  set_up(dir, guide_of({alpha(str("t") + file("new"))}), {{"t", "older"}});
  // Plain numbers, for which no account needs to exist. User and group differ, so mixing them up
  // would be noticed.
  if (chown((dir / "t").c_str(), 4321, 4322) != 0) GTEST_SKIP() << "cannot give a file away here";
  const run_result r = dump(dir, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("t"), "new");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

// A file system that fills up part-way through a save, shown by a limit on
// the size of any file the process writes.
TEST(Extract, ASaveThatFailsPartWayLeavesTheOlderFileWhole) {
  // 12288 bytes against a limit of 4096: the save starts well and fails on the way. The two bytes
  // of ok.txt stay far below the limit, so the next record can still be saved.
  const std::string big(3 * 4096, 'b');
  const std::string ok = alpha(str("ok.txt") + file("ok"));
  const std::string ok_listing = "Alpha/0/0/0 {\n\tlabel: {ok.txt}\n\tdata: File of size 1/2\n}\n\n";
  const std::string big_line = "\tdata: File of size 1/12288\n";
  run_options how;
  how.file_size_limit = 4096;
  // In the second case no part of a/big.bin may stay behind. In the third the failed save must
  // leave the older tmpfile.dat whole and waiting, and so the string named.bin renames that one,
  // with its older contents.
  expect_cases({{"over an older file",
                 guide_of({alpha(str("big.bin") + file(big)), ok}),
                 head + "Alpha/0/0/0 {\n\tlabel: {big.bin}\n" + big_line + "}\n\n" + ok_listing,
                 {{"big.bin", "older"}},
                 {{"big.bin", "older"}, {"ok.txt", "ok"}},
                 "big.bin: File too large\n",
                 1},
                {"under a new name",
                 guide_of({alpha(str("a/big.bin") + file(big)), ok}),
                 head + "Alpha/0/0/0 {\n\tlabel: {a/big.bin}\n" + big_line + "}\n\n" + ok_listing,
                 {{"a", "/"}},
                 {{"a", "/"}, {"ok.txt", "ok"}},
                 "a/big.bin: File too large\n",
                 1},
                {"waiting for a name",
                 guide_of({alpha(file(big) + str("named.bin")), ok}),
                 head + "Alpha/0/0/0 {\n" + big_line + "\tlabel: {named.bin}\n}\n\n" + ok_listing,
                 {{"tmpfile.dat", "older"}},
                 {{"named.bin", "older"}, {"ok.txt", "ok"}},
                 "tmpfile.dat: File too large\n",
                 1}},
               how);
}

// A guide file that another process cuts short while recdump walks it. Each
// case's records come after a filler whose listing is several times what a
// pipe holds once recdump has widened it to 1 MiB, so recdump, writing its
// listing into a pipe that is not read, is held up inside the filler until
// the file has been cut.
const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Bytes and listing are built together, so that a test can check the filler's part of the output
// exactly and look at the rest on its own.
struct filler {
  std::string bytes;  // a guide file ending on a page boundary
  std::string listing;
};

// Int items only: a string would name the files of the cases after it.
filler make_filler() {
  // Starts as a guide file of its own, with the type byte and its heading, so the caller has only
  // to append framed records.
  filler f{hex_bytes("02"), head};
  std::string items;
  std::string lines;
  // Two bytes of guide give nine of listing, "\tsize: 0\n". The file stays well under 1 MiB while
  // its listing passes 3 MiB.
  for (int i = 0; i < 1000; ++i) {
    items += hex_bytes("04 00");
    lines += "\tsize: 0\n";
  }
  while (f.listing.size() < size_t{3} << 20) {
    f.bytes += beta(items);
    f.listing += "Beta/0/0/0 {\n" + lines + "}\n\n";
  }
  // One more record, as long as it takes to reach a page boundary: items of
  // two bytes, and one of three where the count is odd.
  const size_t overhead = beta("").size();
  // With pages of 4096 bytes: 349 records of 2009 bytes and the type byte make 701142, which is
  // 726 past a page boundary, so room is 3370. An empty record takes 9 bytes, which leaves 3361
  // for items: one of three bytes and 1679 of two. The filler then ends at 704512, exactly 172
  // pages.
  size_t room = page - f.bytes.size() % page;
  // If the boundary is too close for an empty record and the three-byte item, the record runs on
  // to the next one. This also keeps the subtractions below from wrapping around.
  if (room < overhead + 3) room += page;
  // 04 is the tag of size, and 80 40 is the number 64 written in two bytes, which accounts for the
  // odd byte.
  std::string pad = (room - overhead) % 2 == 0 ? "" : hex_bytes("04 80 40");
  std::string pad_lines = pad.empty() ? "" : "\tsize: 64\n";
  // What is left after the optional first item is even, so steps of two bytes meet the goal
  // exactly.
  while (pad.size() < room - overhead) {
    pad += hex_bytes("04 00");
    pad_lines += "\tsize: 0\n";
  }
  f.bytes += beta(pad);
  f.listing += "Beta/0/0/0 {\n" + pad_lines + "}\n\n";
  return f;
}

// Lower case without a leading 0x or zeros, as recdump writes addresses in its errors.
std::string hex_offset(size_t offset) {
  std::ostringstream text;
  text << std::hex << offset;
  return text.str();
}

// recdump on guide.bin, which is cut to keep bytes once recdump has mapped it
// and started its listing.
run_result dump_cut_short(const scratch_dir& dir, bool save, size_t keep) {
  run_options how;
  how.on_output = [&](std::string_view) {
    // Runs when the first output arrives. At that moment the listing has begun, so the file is
    // mapped, but the pipe is not being read on, so recdump cannot have got past the filler.
    fs::resize_file(dir / "guide.bin", keep);
    return true;
  };
  return dump(dir, save, how);
}

TEST(Extract, AGuideFileCutShortEndsTheWalk) {
  const filler before_cut = make_filler();
  // The filler ends on a page boundary, so keeping cut bytes plus whole pages takes away whole
  // pages, and touching one of those is a fault instead of a read of zeros.
  const size_t cut = before_cut.bytes.size();
  // The address of a record is that of its first byte after the four-byte length, hence + 4. With
  // pages of 4096 bytes the filler ends at 0xac000, and the message says 0xac004.
  const std::string stop =
      "ERROR: record at 0x" + hex_offset(cut + 4) + ": the guide file changed while being read\n";
  // Three pages, so that a cut after one or two pages falls inside the contents wherever exactly
  // they begin.
  const std::string big(3 * page, 'b');
  const std::string big_size = std::to_string(big.size());
  // The listing of a file item is printed before its bytes are read, so its line stands even if
  // the save then breaks off. In the string case x.txt comes before the cut and has already
  // renamed the waiting file, which is not undone. In the last case the string named.bin is never
  // reached, and nothing is left as tmpfile.dat.
  struct {
    std::string name;
    std::string records;  // after the filler
    size_t kept;          // of those records' bytes, a whole number of pages
    std::string listing;  // after the filler's
    state before;
    state after;  // with -f
    std::string err;
  } const cases[] = {
      {"at a record's length", alpha(str("after.txt") + file("after")), 0, stop, {}, {}, ""},
      {"in a string, whose line is dropped",
       alpha(str("x.txt") + str(std::string(2 * page, 's'))),
       page,
       "Alpha/0/0/0 {\n\tlabel: {x.txt}\n" + stop,
       {{"tmpfile.dat", "waiting"}},
       {{"x.txt", "waiting"}},
       ""},
      {"in a file being saved over an older one",
       alpha(str("big.bin") + file(big)),
       page,
       "Alpha/0/0/0 {\n\tlabel: {big.bin}\n\tdata: File of size 1/" + big_size + "\n" + stop,
       {{"big.bin", "older"}},
       {{"big.bin", "older"}},
       "big.bin: the guide file changed while being read\n"},
      {"in a file being saved under a new name",
       alpha(str("a/new.bin") + file(big)),
       2 * page,
       "Alpha/0/0/0 {\n\tlabel: {a/new.bin}\n\tdata: File of size 1/" + big_size + "\n" + stop,
       {{"a", "/"}},
       {{"a", "/"}},
       "a/new.bin: the guide file changed while being read\n"},
      {"in a file waiting for its name",
       alpha(file(big) + str("named.bin")),
       page,
       "Alpha/0/0/0 {\n\tdata: File of size 1/" + big_size + "\n" + stop,
       {},
       {},
       "tmpfile.dat: the guide file changed while being read\n"},
  };
  for (const auto& c : cases) {
    // The listing has to be the same in both modes, although without -f the contents of the files
    // are not saved. Only standard error and the folder may differ.
    for (const bool save : {false, true}) {
      const std::string what = c.name + (save ? " with -f" : "");
      scratch_dir dir;
      set_up(dir, before_cut.bytes + c.records, c.before);
      const run_result r = dump_cut_short(dir, save, cut + c.kept);
      // The filler's listing is long: compared whole, it is shown only in part.
      EXPECT_TRUE(r.out.starts_with(before_cut.listing)) << what << ": " << r.out.substr(0, 200);
      // substr throws if the start lies past the end, so a listing that is too short is turned
      // into an empty rest and a normal failure.
      EXPECT_EQ(r.out.substr(std::min(r.out.size(), before_cut.listing.size())), c.listing) << what;
      EXPECT_EQ(r.err, save ? c.err : "") << what;
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(folder_state(dir.path()), save ? c.after : c.before) << what;
    }
  }
}

// Cut inside its last page, the file faults on no read: the rest of that
// page reads as zeros. The size is asked again before a save is put in place
// and after the walk, so no zeros are saved as data and the run still fails.
TEST(Extract, AGuideFileCutShortInsideItsLastPage) {
  const filler before_cut = make_filler();
  const size_t cut = before_cut.bytes.size();
  // Less than a page, so the whole record lies in the page that the cut leaves in part: reading it
  // raises no fault, and only the size gives the change away.
  const std::string content(2000, 'q');
  const std::string stop =
      "ERROR: record at 0x" + hex_offset(cut + 4) + ": the guide file changed while being read\n";
  const std::string lines = "Alpha/0/0/0 {\n\tlabel: {small.bin}\n\tdata: File of size 1/2000\n";
  for (const bool save : {false, true}) {
    scratch_dir dir;
    set_up(dir, before_cut.bytes + alpha(str("small.bin") + file(content)), {{"small.bin", "older"}});
    // 100 bytes keep the record's header, the name and the beginning of the contents. The
    // remaining bytes of the 2000 read as zeros.
    const run_result r = dump_cut_short(dir, save, cut + 100);
    EXPECT_TRUE(r.out.starts_with(before_cut.listing)) << r.out.substr(0, 200);
    // With -f the change is noticed at the save, so the record is left without its closing brace.
    // Without it nothing is checked until the walk is over: the record is closed first, and the
    // error, with the same address, comes after it.
    EXPECT_EQ(r.out.substr(std::min(r.out.size(), before_cut.listing.size())),
              save ? lines + stop : lines + "}\n\n" + stop)
        << save;
    EXPECT_EQ(r.err, save ? "small.bin: the guide file changed while being read\n" : "") << save;
    EXPECT_EQ(r.status, 1) << save;
    // The older file must survive in both modes: with -f, 2000 bytes that are mostly zeros had
    // been ready to replace it.
    EXPECT_EQ(folder_state(dir.path()), (state{{"small.bin", "older"}})) << save;
  }
}

// A string too long for the line buffer leaves straight from the mapping, in
// part before the cut is noticed: that part stays, ended by a line feed.
TEST(Extract, AGuideFileCutShortUnderALongLine) {
  // 4 MiB, so that most of the string is still unwritten when the first of it arrives at the
  // reader.
  const std::string text(4 << 20, 't');
  const std::string bytes = guide_of({alpha(str(text))});
  // The first t in the guide is the start of the text, since none of the few bytes before it has
  // that value.
  const size_t text_at = bytes.find('t');
  // About the middle of the text, rounded down to a whole page so that the bytes after it fault
  // when they are read.
  const size_t keep = (text_at + text.size() / 2) / page * page;
  const std::string start = head + "Alpha/0/0/0 {\n\tlabel: {";
  // The first line feed ends the unfinished line and is part of what is tested. 0x5 is the first
  // record's address: one byte of type and four of length come before it.
  const std::string stop = "\nERROR: record at 0x5: the guide file changed while being read\n";
  for (const bool save : {false, true}) {
    scratch_dir dir;
    set_up(dir, bytes, {});
    run_options how;
    // Once some of the text is out, recdump is writing it from the mapping.
    how.on_output = [&](std::string_view out) {
      // Output that holds no more than the heading and the label does not yet show that the text
      // is being written, so the cut is put off until more has arrived.
      if (out.size() <= start.size()) return false;
      fs::resize_file(dir / "guide.bin", keep);
      return true;
    };
    const run_result r = dump(dir, save, how);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    // These two are fatal because the subtraction below relies on both ends being there; without
    // them the length could wrap around.
    ASSERT_TRUE(r.out.starts_with(start)) << r.out.substr(0, 100);
    ASSERT_TRUE(r.out.ends_with(stop)) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 100));
    const std::string_view part =
        std::string_view(r.out).substr(start.size(), r.out.size() - start.size() - stop.size());
    EXPECT_GT(part.size(), 0u);
    // No more text can have come out than the cut file still holds, keep less the bytes before the
    // text.
    EXPECT_LE(part.size(), keep - text_at);
    // Neither zeros nor a piece of the error message may be mixed into the part that was written.
    EXPECT_EQ(part.find_first_not_of('t'), std::string_view::npos);
  }
}

}  // namespace
