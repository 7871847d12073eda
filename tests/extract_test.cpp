// recdump -f: attached files written under the latest string value, in the
// current directory and nowhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "guide.h"
#include "run.h"
#include "schema.h"

namespace {

namespace fs = std::filesystem;

const char* const test_schema =
    "3\tAlpha\t1\tlabel\tstring\n"
    "3\tAlpha\t2\tref\tobject\n"
    "3\tAlpha\t3\tdata\tfile\n"
    "7\tBeta\t1\tsize\tint\n"
    "7\tBeta\t2\ttitle\tstring\n"
    "7\tBeta\t3\tblob\tfile\n";

constexpr char label_tag = tag_byte(1, KIND_STRING);  // Alpha
constexpr char data_tag = tag_byte(3, KIND_FILE);     // Alpha
constexpr char title_tag = tag_byte(2, KIND_STRING);  // Beta
constexpr char blob_tag = tag_byte(3, KIND_FILE);     // Beta

std::string str(std::string_view text, char tag = label_tag) { return string_item(tag, text); }

// A file item of form 1: one block holding the whole content.
std::string file(std::string_view content, char tag = data_tag) {
  return file_item(tag, 1, static_cast<int32_t>(content.size()), content);
}

// Records of type Alpha and Beta, header byte 0 and header integers 0 and 0.
std::string alpha(const std::string& items) { return framed(hex_bytes("00 03 00 00") + items + '\0'); }
std::string beta(const std::string& items) { return framed(hex_bytes("00 07 00 00") + items + '\0'); }

std::string guide(const std::vector<std::string>& records) {
  std::string bytes = hex_bytes("02");
  for (const auto& r : records) bytes += r;
  return bytes;
}

const std::string head = "Guide type=2\n\n";

// Everything in a folder but the schema and the guide file: files by their
// content, folders as "/", symbolic links as "-> target".
using state = std::map<std::string, std::string>;

state folder_state(const fs::path& dir) {
  state found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(dir).string();
    if (name == "schema.txt" || name == "guide.bin") continue;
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

void set_up(const scratch_dir& dir, const std::string& guide_bytes, const state& before) {
  dir.write("schema.txt", test_schema);
  dir.write("guide.bin", guide_bytes);
  for (const auto& [name, content] : before) {
    if (content == "/") {
      fs::create_directories(dir / name);
    } else if (content.starts_with("-> ")) {
      fs::create_symlink(content.substr(3), dir / name);
    } else {
      dir.write(name, content);
    }
  }
}

struct extract_case {
  std::string name;
  std::string guide;
  std::string listing;  // standard output, the same with and without -f
  state before;         // what the folder holds before the run
  state after;          // what it holds after recdump -f
  std::string err = {};
  int status = 0;
};

void expect_cases(const std::vector<extract_case>& cases) {
  for (const auto& c : cases) {
    {
      scratch_dir dir;
      set_up(dir, c.guide, c.before);
      const run_result r = dump_in(dir);
      EXPECT_EQ(r.out, c.listing) << c.name << " without -f";
      EXPECT_EQ(r.err, "") << c.name << " without -f";
      EXPECT_EQ(r.status, c.listing.find("ERROR: record at") == std::string::npos ? 0 : 1)
          << c.name << " without -f";
      EXPECT_EQ(folder_state(dir.path()), c.before) << c.name << " without -f";
    }
    scratch_dir dir;
    set_up(dir, c.guide, c.before);
    const run_result r = dump_in(dir, {"-f"});
    EXPECT_EQ(r.out, c.listing) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(folder_state(dir.path()), c.after) << c.name;
  }
}

TEST(Extract, NamesComeFromTheLatestString) {
  expect_cases({
      {"a string then a file",
       guide({alpha(str("out.txt") + file("hello"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {out.txt}\n\tdata: File of size 1/5\n}\n\n",
       {},
       {{"out.txt", "hello"}}},
      {"a file replaces what was there",
       guide({alpha(str("out.txt") + file("hello"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {out.txt}\n\tdata: File of size 1/5\n}\n\n",
       {{"out.txt", "an older and longer content"}},
       {{"out.txt", "hello"}}},
      {"two files after one string",
       guide({alpha(str("twice.bin") + file("first file") + file("2nd"))}),
       head +
           "Alpha/0/0/0 {\n\tlabel: {twice.bin}\n\tdata: File of size 1/10\n\tdata: File of size 1/3\n}\n\n",
       {},
       {{"twice.bin", "2nd"}}},
      {"a name carried into a later record",
       guide({alpha(str("carry.bin")), beta(file("later", blob_tag))}),
       head + "Alpha/0/0/0 {\n\tlabel: {carry.bin}\n}\n\nBeta/0/0/0 {\n\tblob: File of size 1/5\n}\n\n",
       {},
       {{"carry.bin", "later"}}},
      {"a string in a subrecord names the files after it",
       guide({framed(hex_bytes("00 03 00 00 00 07 00") + str("sub.txt", title_tag) +
                     file("in sub", blob_tag) + '\0'),
              alpha(file("next"))}),
       head +
           "Alpha/0/0/0 {\n\tSubrecord Beta/0 {\n\t\ttitle: {sub.txt}\n\t\tblob: File of size 1/6\n\t}\n}\n\n"
           "Alpha/0/0/0 {\n\tdata: File of size 1/4\n}\n\n",
       {},
       {{"sub.txt", "next"}}},
      {"items go by the kind in their tag, whatever the schema says",
       guide({alpha(str("any.txt", 0x19) + file("x", 0x0B))}),
       head + "Alpha/0/0/0 {\n\tBAD ATTRIBUTE 0 Unknown#06: {any.txt}\n\tBAD ATTRIBUTE 2 ref: File of size "
              "1/1\n}\n\n",
       {},
       {{"any.txt", "x"}}},
      {"a zero byte ends the name",
       guide({alpha(str(std::string("zname\0junk", 10)) + file("z"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {zname}\n\tdata: File of size 1/1\n}\n\n",
       {},
       {{"zname", "z"}}},
      {"an empty attached file truncates",
       guide({alpha(str("empty.out") + file("") + str("new.out") + file(""))}),
       head + "Alpha/0/0/0 {\n\tlabel: {empty.out}\n\tdata: File of size 1/0\n\tlabel: {new.out}\n"
              "\tdata: File of size 1/0\n}\n\n",
       {{"empty.out", "something"}},
       {{"empty.out", ""}, {"new.out", ""}}},
      {"a file of several blocks",
       guide({alpha(str("blocks.bin") + data_tag + hex_bytes("02 02 03") + "abcdef")}),
       head + "Alpha/0/0/0 {\n\tlabel: {blocks.bin}\n\tdata: File of size 3/2\n}\n\n",
       {},
       {{"blocks.bin", "abcdef"}}},
      {"a name in an existing folder",
       guide({alpha(str("a/b") + file("deep") + str("./dot.txt") + file("dot"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {a/b}\n\tdata: File of size 1/4\n\tlabel: {./dot.txt}\n"
              "\tdata: File of size 1/3\n}\n\n",
       {{"a", "/"}},
       {{"a", "/"}, {"a/b", "deep"}, {"dot.txt", "dot"}}},
      {"names that only look like climbing",
       guide({alpha(str("...") + file("dots") + str("..x") + file("x"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {...}\n\tdata: File of size 1/4\n\tlabel: {..x}\n\tdata: File of size "
              "1/1\n}\n\n",
       {},
       {{"...", "dots"}, {"..x", "x"}}},
  });
}

TEST(Extract, FilesBeforeTheFirstStringWaitAsTmpfile) {
  expect_cases({
      {"the first string renames it, later ones do not",
       guide({alpha(file("early") + str("named.txt") + str("other.txt"))}),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/5\n\tlabel: {named.txt}\n\tlabel: {other.txt}\n}\n\n",
       {},
       {{"named.txt", "early"}}},
      {"two files before the first string",
       guide({alpha(file("one") + file("two")), beta(str("named.txt", title_tag))}),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/3\n\tdata: File of size 1/3\n}\n\n"
              "Beta/0/0/0 {\n\ttitle: {named.txt}\n}\n\n",
       {},
       {{"named.txt", "two"}}},
      {"no string at all",
       guide({alpha(file("alone"))}),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/5\n}\n\n",
       {},
       {{"tmpfile.dat", "alone"}}},
      {"a waiting tmpfile.dat from before the run",
       guide({alpha(str("renamed.txt") + str("again.txt"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {renamed.txt}\n\tlabel: {again.txt}\n}\n\n",
       {{"tmpfile.dat", "waiting"}},
       {{"renamed.txt", "waiting"}}},
      {"the rename replaces a file of that name",
       guide({alpha(str("exists.txt"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {exists.txt}\n}\n\n",
       {{"tmpfile.dat", "waiting"}, {"exists.txt", "old"}},
       {{"exists.txt", "waiting"}}},
      {"the rename into an existing folder",
       guide({alpha(str("a/x"))}),
       head + "Alpha/0/0/0 {\n\tlabel: {a/x}\n}\n\n",
       {{"tmpfile.dat", "waiting"}, {"a", "/"}},
       {{"a", "/"}, {"a/x", "waiting"}}},
      {"a rename that fails is silent",
       guide({alpha(str("missing/x") + str(""))}),
       head + "Alpha/0/0/0 {\n\tlabel: {missing/x}\n\tlabel: {}\n}\n\n",
       {{"tmpfile.dat", "waiting"}},
       {{"tmpfile.dat", "waiting"}}},
  });
}

TEST(Extract, SavesThatFailAreReported) {
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string later_listing = "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  const std::string long_name(300, 'n');
  expect_cases({
      {"a missing folder",
       guide({alpha(str("m/b") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {m/b}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {},
       {{"after.txt", "after"}},
       "m/b: No such file or directory\n",
       1},
      {"a name that is a folder",
       guide({alpha(str("adir") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {adir}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {{"adir", "/"}},
       {{"adir", "/"}, {"after.txt", "after"}},
       "adir: Is a directory\n",
       1},
      // A name that ends in "/" or "/." names a folder: it must not lose that ending and write a file.
      {"a name ending in a slash",
       guide({alpha(str("ok/") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {ok/}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {},
       {{"after.txt", "after"}},
       "ok/: No such file or directory\n",
       1},
      {"a folder name ending in a slash",
       guide({alpha(str("adir/") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {adir/}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {{"adir", "/"}},
       {{"adir", "/"}, {"after.txt", "after"}},
       "adir/: Is a directory\n",
       1},
      {"a folder name ending in a dot",
       guide({alpha(str("adir/.") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {adir/.}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {{"adir", "/"}},
       {{"adir", "/"}, {"after.txt", "after"}},
       "adir/.: Is a directory\n",
       1},
      {"a file on the path",
       guide({alpha(str("plain/b") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {plain/b}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {{"plain", "text"}},
       {{"plain", "text"}, {"after.txt", "after"}},
       "plain/b: Not a directory\n",
       1},
      {"a name too long for the system",
       guide({alpha(str(long_name) + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {" + long_name + "}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {},
       {{"after.txt", "after"}},
       long_name + ": File name too long\n",
       1},
      {"an empty name",
       guide({alpha(str("") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       {},
       {{"after.txt", "after"}},
       ": No such file or directory\n",
       1},
      {"attached bytes past the end of the file write nothing",
       guide({later}) +
           framed(hex_bytes("00 03 00 00") + str("cut.bin") + data_tag + hex_bytes("01 0A") + "ab"),
       head + later_listing +
           "Alpha/0/0/0 {\n\tlabel: {cut.bin}\nERROR: record at 0x21: runs past the end of the file\n",
       {{"cut.bin", "keep"}},
       {{"cut.bin", "keep"}, {"after.txt", "after"}},
       "",
       1},
  });
}

TEST(Extract, NamesOutsideTheCurrentDirectoryAreRefused) {
  scratch_dir outside;
  const std::string absolute = (outside / "abs.txt").string();
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string later_listing = "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  const std::string refused = ": refused: outside the current directory\n";
  // The scratch folder's parent, where "../" would lead.
  const std::string escape = "../recdump-test-escape-" + std::to_string(getpid()) + ".txt";

  std::vector<extract_case> cases;
  for (const std::string& name : {absolute, escape, std::string("a/../b"), std::string(".."),
                                  std::string("a/.."), std::string("/dev/null")}) {
    cases.push_back(
        {name,
         guide({alpha(str(name) + file("evil")), later}),
         head + "Alpha/0/0/0 {\n\tlabel: {" + name + "}\n\tdata: File of size 1/4\n}\n\n" + later_listing,
         {{"a", "/"}},
         {{"a", "/"}, {"after.txt", "after"}},
         name + refused,
         1});
  }
  cases.push_back({"a refused rename with tmpfile.dat waiting",
                   guide({alpha(str(absolute) + str(escape) + str("a/../b"))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {" + absolute + "}\n\tlabel: {" + escape +
                       "}\n\tlabel: {a/../b}\n}\n\n",
                   {{"tmpfile.dat", "waiting"}},
                   {{"tmpfile.dat", "waiting"}},
                   absolute + refused + escape + refused + "a/../b" + refused,
                   1});
  cases.push_back({"a refused rename with nothing waiting is silent",
                   guide({alpha(str(absolute) + str("/dev/null") + str(escape))}),
                   head + "Alpha/0/0/0 {\n\tlabel: {" + absolute + "}\n\tlabel: {/dev/null}\n\tlabel: {" +
                       escape + "}\n}\n\n",
                   {},
                   {}});
  expect_cases(cases);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  std::error_code ignored;
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / escape.substr(3), ignored));
}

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
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [name, before] = cases[i];
    const std::string which = name + " (case " + std::to_string(i) + ")";
    const std::string listing_item = "\tlabel: {" + name + "}\n";
    table.push_back({"file named " + which, guide({alpha(str(name) + file("evil"))}),
                     head + "Alpha/0/0/0 {\n" + listing_item + "\tdata: File of size 1/4\n}\n\n", before,
                     before, name + link_refused, 1});
    state waiting = before;
    waiting["tmpfile.dat"] = "waiting";
    table.push_back({"rename to " + which, guide({alpha(str(name))}),
                     head + "Alpha/0/0/0 {\n" + listing_item + "}\n\n", waiting, waiting, name + link_refused,
                     1});
    table.push_back({"rename to " + which + " with nothing waiting", guide({alpha(str(name))}),
                     head + "Alpha/0/0/0 {\n" + listing_item + "}\n\n", before, before});
  }
  table.push_back({"tmpfile.dat that is a link",
                   guide({alpha(file("evil"))}),
                   head + "Alpha/0/0/0 {\n\tdata: File of size 1/4\n}\n\n",
                   {{"tmpfile.dat", "-> " + outside_target}},
                   {{"tmpfile.dat", "-> " + outside_target}},
                   std::string("tmpfile.dat") + link_refused,
                   1});
  expect_cases(table);
  EXPECT_EQ(folder_state(outside.path()), (state{{"target.txt", "outside"}}));
}

TEST(Extract, TheGuideFileIsNeverWrittenOver) {
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string later_listing = "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  const std::string refused = ": refused: the guide file being read\n";
  struct {
    std::string name;
    std::string guide_bytes;
    std::string listing;
    std::string err;
    state after;
  } const cases[] = {
      {"saved under its own name",
       guide({alpha(str("guide.bin") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {guide.bin}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       "guide.bin" + refused,
       {{"same.bin", ""}, {"after.txt", "after"}}},
      {"saved under a second name of the same file",
       guide({alpha(str("same.bin") + file("x")), later}),
       head + "Alpha/0/0/0 {\n\tlabel: {same.bin}\n\tdata: File of size 1/1\n}\n\n" + later_listing,
       "same.bin" + refused,
       {{"same.bin", ""}, {"after.txt", "after"}}},
      {"a waiting file renamed to its name",
       guide({alpha(file("x") + str("guide.bin")), later}),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/1\n\tlabel: {guide.bin}\n}\n\n" + later_listing,
       "guide.bin" + refused,
       {{"same.bin", ""}, {"after.txt", "after"}}},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    set_up(dir, c.guide_bytes, {});
    fs::create_hard_link(dir / "guide.bin", dir / "same.bin");
    const run_result r = dump_in(dir, {"-f"});
    EXPECT_EQ(r.out, c.listing) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(dir.read("guide.bin"), c.guide_bytes) << c.name;
    state after = folder_state(dir.path());
    after["same.bin"] = "";  // the second name of the guide file, checked above
    EXPECT_EQ(after, c.after) << c.name;
  }
}

// recdump -f with its attached files going into the named pipe "pipe", whose
// reader takes at most wanted bytes and then goes away.
struct pipe_run {
  run_result result;
  std::string received;
};

pipe_run dump_into_pipe(const scratch_dir& dir, size_t wanted) {
  if (mkfifo((dir / "pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  // Open before recdump starts, so that its open finds a reader.
  const int reader = open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) throw std::runtime_error("open pipe");
  pipe_run run;
  std::atomic<bool> finished = false;
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the pipe fill up first
    char buffer[4096];
    while (run.received.size() < wanted) {
      const ssize_t n = read(reader, buffer, std::min(sizeof buffer, wanted - run.received.size()));
      if (n > 0) {
        run.received.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 && (finished || !run.received.empty())) {
        break;  // the writer has closed its end
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet, or nothing written yet
      }
    }
    close(reader);
  });
  run.result = dump_in(dir, {"-f"});
  finished = true;
  drain.join();
  return run;
}

TEST(Extract, NamedPipesTakeEveryByte) {
  const std::string content(300000, 'p');
  const std::string later = alpha(str("after.txt") + file("after"));
  const std::string listing = head + "Alpha/0/0/0 {\n\tlabel: {pipe}\n\tdata: File of size 1/300000\n}\n\n" +
                              "Alpha/0/0/0 {\n\tlabel: {after.txt}\n\tdata: File of size 1/5\n}\n\n";
  {
    scratch_dir dir;
    set_up(dir, guide({alpha(str("pipe") + file(content)), later}), {});
    const pipe_run run = dump_into_pipe(dir, content.size() + 1);
    EXPECT_EQ(run.result.out, listing);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.received, content);
  }
  // A reader that goes away early fails that save alone.
  scratch_dir dir;
  set_up(dir, guide({alpha(str("pipe") + file(content)), later}), {});
  const pipe_run run = dump_into_pipe(dir, 10);
  EXPECT_EQ(run.result.out, listing);
  EXPECT_EQ(run.result.err, "pipe: Broken pipe\n");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(dir.read("after.txt"), "after");
}

// A device node that refuses every byte, as /dev/full does; creating one needs root.
TEST(Extract, WritesThatFailAreReported) {
  scratch_dir dir;
  set_up(dir, guide({alpha(str("full") + file("x")), alpha(str("ok.txt") + file("ok"))}), {});
  if (mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make a device node";
  const run_result r = dump_in(dir, {"-f"});
  EXPECT_EQ(r.out, head +
                       "Alpha/0/0/0 {\n\tlabel: {full}\n\tdata: File of size 1/1\n}\n\n"
                       "Alpha/0/0/0 {\n\tlabel: {ok.txt}\n\tdata: File of size 1/2\n}\n\n");
  if (r.err == "full: Operation not permitted\n") GTEST_SKIP() << "device nodes cannot be opened here";
  EXPECT_EQ(r.err, "full: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("ok.txt"), "ok");
}

// What a folder's permissions allow decides, as it would for open and rename:
// passing through a folder takes leave to search it, not to list it.
TEST(Extract, FolderPermissionsAreThoseOfOpenAndRename) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  const std::string ok = alpha(str("ok.txt") + file("ok"));
  const std::string ok_listing = "Alpha/0/0/0 {\n\tlabel: {ok.txt}\n\tdata: File of size 1/2\n}\n\n";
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
       guide({alpha(str("ro/f") + file("x")), ok}),
       "ro",
       fs::perms(0555),
       head + "Alpha/0/0/0 {\n\tlabel: {ro/f}\n\tdata: File of size 1/1\n}\n\n" + ok_listing,
       "ro/f: Permission denied\n",
       1,
       {{"ro", "/"}, {"ok.txt", "ok"}}},
      {"a current directory that cannot be written",
       guide({alpha(str("f") + file("x"))}),
       ".",
       fs::perms(0555),
       head + "Alpha/0/0/0 {\n\tlabel: {f}\n\tdata: File of size 1/1\n}\n\n",
       "f: Permission denied\n",
       1,
       {}},
      {"a folder that can be searched but not listed",
       guide({alpha(file("y") + str("ro/y")), alpha(str("ro/x") + file("x"))}),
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
    set_up(dir, c.guide_bytes, c.folder == "." ? state{} : state{{c.folder, "/"}});
    const fs::path folder = c.folder == "." ? dir.path() : dir / c.folder;
    fs::permissions(folder, c.perms);
    const run_result r = dump_in(dir, {"-f"});
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(r.out, c.listing) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(folder_state(dir.path()), c.after) << c.name;
  }
}

}  // namespace
