// Running the built tools as a user would: in a folder of their own, with
// given standard input, environment and arguments.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
  int stdout_pipe_size = 0;  // how wide the pipe of standard output was once the tool closed it
};

// The input stops for a while once its first at bytes are written.
struct input_pause {
  size_t at = 0;
  int milliseconds = 0;
};

struct run_options {
  std::filesystem::path cwd;               // empty: the test's current directory
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::string stdout_path;                 // non-empty: standard output goes to this file
  rlim_t file_size_limit = 0;              // non-zero: no file grows past it
  int stdout_pipe_size = 0;                // non-zero: the pipe of standard output starts this wide
  // Non-zero: standard input comes through a pipe one page wide, written in
  // pieces of odd sizes up to this many bytes, as a slow writer would.
  size_t input_piece = 0;
  // Called with the standard output so far each time more of it arrives,
  // until it returns true; the tool may be blocked writing more meanwhile.
  std::function<bool(std::string_view out)> on_output;
  std::vector<input_pause> input_pauses;  // in the order of at
  // Once all of the input is written, its pipe stays open until the tool's
  // outputs close, as a writer with more to send later holds it open.
  bool input_held_open = false;
  // Non-zero: the tool is killed once it has run this long, and its status
  // is that of SIGKILL; a run that should end on its own is not waited for
  // without end.
  int kill_after_ms = 0;
  // A pseudo-terminal, each of its own, in place of the pipe of standard
  // output or error; what the tool writes there is read as out or err.
  bool stdout_terminal = false;
  bool stderr_terminal = false;
};

run_result run(const std::vector<std::string>& argv, std::string_view input = {},
               const run_options& options = {});

// Paths of the tools under test.
std::string recdump_path();
std::string recpack_path();

// A fresh folder, removed with everything in it when the object goes.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  void write(std::string_view name, std::string_view content) const;
  std::string read(std::string_view name) const;
  bool exists(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Runs f with this process, and so the tools it starts, on the first of
// the CPUs it may use, where the tools start no threads of their own.
void on_one_cpu(const std::function<void()>& f);

// A file's whole content; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// recdump run in dir on dir's guide file (guide.bin unless named), the
// options before it, with dir's schema.txt named by KAPLO_SCHEMA.
run_result dump_in(const scratch_dir& dir, const std::vector<std::string>& options = {}, run_options how = {},
                   const std::string& guide_name = "guide.bin");
