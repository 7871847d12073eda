#include "extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_identity.h"
#include "io.h"
#include "report.h"
#include "save_path.h"
#include "schema_file.h"
#include "shown_text.h"
#include "truncation.h"

using namespace guidefile;

namespace {

bool failed = false;

// A file the run itself uses, which no save or rename may touch. The guide
// file is mapped, so cutting it short would end the walk early, and it is the
// one file whose loss the listing cannot make good; the listing and the
// schema file would lose what the run writes or reads.
struct own_file {
  file_identity identity;
  const char* refusal = nullptr;
};

own_file guide_file;
own_file listing_file;
own_file schema_file;

// Why a name may not be written over, if it is one of the run's own files.
const char* own_file_refusal(const struct stat& st) {
  for (const own_file* file : {&guide_file, &listing_file, &schema_file}) {
    if (file->identity.is(st)) return file->refusal;
  }
  return nullptr;
}

void report(std::string_view path, const char* reason) {
  report_error(shown(path), reason);
  failed = true;
}

// An open folder at or below the current directory, and the name within it.
struct location {
  int dir = AT_FDCWD;
  std::string leaf;

  location() = default;
  location(const location&) = delete;
  location& operator=(const location&) = delete;
  location(location&& other) noexcept : dir(other.dir), leaf(std::move(other.leaf)) { other.dir = AT_FDCWD; }
  ~location() {
    if (dir != AT_FDCWD) close(dir);
  }
};

bool is_symlink(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The run's user and process, asked once: neither changes while it runs,
// and every save would ask again.
uid_t effective_user() {
  static const uid_t user = geteuid();
  return user;
}

pid_t own_process() {
  static const pid_t process = getpid();
  return process;
}

bool privileged() { return effective_user() == 0; }

bool in_own_groups(gid_t group) {
  if (group == getegid()) return true;
  const int size = getgroups(0, nullptr);
  if (size <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(size));
  const int count = getgroups(size, groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

// Whether fchown may give a new file the older file's owner and group.
bool may_take_over_owner(const struct stat& older) {
  return privileged() || (older.st_uid == effective_user() && in_own_groups(older.st_gid));
}

// The file-creation mask, read once: umask can only be read by setting it.
mode_t creation_mask() {
  static const mode_t mask = [] {
    const mode_t current = umask(0);
    umask(current);
    return current;
  }();
  return mask;
}

// In a sticky folder only the file's owner, the folder's owner or a
// privileged user may take a name away from a file.
bool sticky_forbids(const name_facts& name, uid_t file_owner) {
  return name.folder_sticky && !privileged() && file_owner != effective_user() &&
         name.folder_owner != effective_user();
}

// The folder's facts, from its open descriptor.
void look_at_folder(int dir, name_facts& facts) {
  struct stat folder {};
  if (fstatat(dir, ".", &folder, 0) == 0) {
    facts.folder_sticky = (folder.st_mode & S_ISVTX) != 0;
    facts.folder_owner = folder.st_uid;
  }
  if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) facts.folder_error = errno;
}

// Whether the folder name in dir holds nothing; false when it cannot be read.
bool is_empty_folder(int dir, const std::string& name) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") empty = false;
  }
  closedir(folder);
  return empty;
}

// Walks to the folder that holds path one component at a time, refusing to
// leave the current directory or to pass through a symbolic link, and looks
// at what stands under the name there. Gives the open folder when it is reached.
std::optional<location> locate(std::string_view path, name_facts& facts) {
  save_path parts = split_save_path(path);
  if (parts.outside) {
    facts.refusal = REFUSED_OUTSIDE;
    return std::nullopt;
  }
  // recpack opens the name as it is written, whatever -f makes of it.
  if (path.size() >= PATH_MAX) {
    facts.error = ENAMETOOLONG;
    return std::nullopt;
  }
  location at;
  at.leaf = std::move(parts.leaf);
  // A folder is only passed through, which takes leave to search it, not to list it.
  for (const std::string& folder : parts.folders) {
    const int next = openat(at.dir, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno;
      if (is_symlink(at.dir, folder)) {
        facts.refusal = REFUSED_LINK;
      } else {
        facts.error = error;
      }
      return std::nullopt;
    }
    if (at.dir == AT_FDCWD) {
      facts.first_folder = identity_of_descriptor(next);
      facts.in_a_folder = true;
    } else {
      close(at.dir);
    }
    at.dir = next;
  }
  // An empty name names no file.
  if (at.leaf.empty()) {
    facts.error = ENOENT;
    return std::nullopt;
  }
  look_at_folder(at.dir, facts);
  if (fstatat(at.dir, at.leaf.c_str(), &facts.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) facts.error = errno;
    return at;
  }
  facts.exists = true;
  facts.identity_known = true;
  facts.own = own_file_refusal(facts.st);
  if (S_ISDIR(facts.st.st_mode)) facts.empty_folder = is_empty_folder(at.dir, at.leaf);
  if (!S_ISLNK(facts.st.st_mode) && faccessat(at.dir, at.leaf.c_str(), W_OK, AT_EACCESS) != 0)
    facts.write_error = errno;
  return at;
}

// The facts of each name as -f first found them, while a guard will ask.
bool remembering = false;
std::unordered_map<std::string, name_facts> first_looks;

// locate, for a save or a rename about to change what stands under path.
std::optional<location> locate_to_change(std::string_view path, name_facts& facts) {
  std::optional<location> at = locate(path, facts);
  if (remembering) first_looks.try_emplace(save_key(path, split_save_path(path)), facts);
  return at;
}

// Whether anything may stand under TMPFILE_NAME for a string item to
// rename. Until the first string item has looked, something may; once a look
// finds nothing there, only what the run itself puts into the current
// directory can bring something back, and a rename that goes through takes it
// away again. So a string item costs no look at the folder while nothing can
// be waiting; what another process puts under the name meanwhile is not seen.
bool tmpfile_may_wait = true;

// Any save into the current directory itself may leave a file that
// TMPFILE_NAME finds, however its name is spelt: a folder that ignores case
// finds "TMPFILE.DAT" under it too. A save in a folder below cannot.
bool may_land_on_tmpfile(const save_path& parts) { return parts.folders.empty() && !parts.outside; }

bool is_same_file(const name_facts& a, const name_facts& b) {
  return a.exists && b.exists && a.identity_known && b.identity_known && identity_of(a.st).is(b.st);
}

save_plan refused(const char* why) { return {save_step::refuse, why, 0}; }
save_plan failure(int error) { return {save_step::fail, std::strerror(error), error}; }

// A file saved with the given bits: its owner reads it back by the owner's bits.
save_plan saved_as(save_step step, uid_t owner, mode_t mode) {
  save_plan plan{step, nullptr, 0};
  plan.owner = owner;
  plan.mode = mode;
  plan.readable_back = privileged() || (mode & S_IRUSR) != 0;
  return plan;
}

// The bits a file that replaces older gets. Where the system lets the new file
// take the older one's owner and group, it takes its bits less set-user-ID and
// set-group-ID. Where it does not, the new file has the caller's group, which
// the older file's group and other bits were never meant for: it keeps only
// the owner's bits.
mode_t replacing_mode(const struct stat& older, bool took_owner) {
  if (took_owner) return older.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return older.st_mode & S_IRWXU;
}

// The save under way, until its file is in place or given up: a walk that
// stops in the middle of it reports it and removes its temporary file.
struct save_under_way {
  std::string path;
  int dir = AT_FDCWD;
  std::string temporary;  // empty for a file written in place
};

std::optional<save_under_way> current_save;

unsigned temporaries_made = 0;

// Returns 0 or the errno of the write that failed. Bytes that are no longer
// there to be written mean the guide file was cut short under the walk.
int write_attached(int fd, std::span<const uint8_t> bytes) {
  const int error = write_all(fd, bytes);
  if (error == EFAULT) guide_changed();
  return error;
}

// A named pipe whose reader goes away fails the save, not the whole run.
int write_all_unsignalled(int fd, std::span<const uint8_t> bytes) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  const int error = write_attached(fd, bytes);
  sigaction(SIGPIPE, &before, nullptr);
  return error;
}

// Whether what was opened is still the named pipe or device that was looked
// at: another process may have put a regular file under the name since.
bool is_what_was_seen(const struct stat& opened, const struct stat& seen) {
  return !S_ISREG(opened.st_mode) && (opened.st_mode & S_IFMT) == (seen.st_mode & S_IFMT) &&
         identity_of(seen).is(opened);
}

// What stops a save in place once its file is open; null when every byte is in.
const char* write_contents(int fd, std::span<const uint8_t> bytes, const struct stat& seen,
                           const char* refusal) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (!is_what_was_seen(st, seen)) return REFUSED_SWAPPED;
  if (const char* own = own_file_refusal(st)) return own;
  if (refusal != nullptr) return refusal;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::strerror(errno);
  if (const int error = write_all_unsignalled(fd, bytes)) return std::strerror(error);
  return nullptr;
}

// A named pipe, a device or anything else but a regular file is written in
// place, as the user made it.
void write_in_place(const std::string& path, const location& at, std::span<const uint8_t> bytes,
                    const struct stat& seen, const char* refusal) {
  // O_NONBLOCK for the open alone: a named pipe without a reader must not
  // stall the listing, but one with a reader takes every byte.
  const int fd = openat(at.dir, at.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    report(path, is_symlink(at.dir, at.leaf) ? REFUSED_LINK : std::strerror(error));
    return;
  }
  current_save = save_under_way{path, at.dir, {}};
  const char* trouble = write_contents(fd, bytes, seen, refusal);
  if (close(fd) != 0 && trouble == nullptr) trouble = std::strerror(errno);
  current_save.reset();
  if (trouble != nullptr) report(path, trouble);
}

// A new file in the folder dir under a name that no user file has in
// practice, created exclusively, so that nothing of that name is ever opened.
int create_temporary(int dir, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".recdump-" + std::to_string(own_process()) + "-" + std::to_string(temporaries_made++) + ".part";
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The older file's owner and group where the system lets a process give
// them, and the bits that go with what it could give.
int take_over_mode(int fd, const struct stat& older) {
  const bool took_owner = fchown(fd, older.st_uid, older.st_gid) == 0;
  if (!took_owner && errno != EPERM && errno != EINVAL) return errno;
  if (fchmod(fd, replacing_mode(older, took_owner)) != 0) return errno;
  return 0;
}

// A regular file is written whole under a temporary name beside it, and only
// then renamed over its name: a save that fails leaves the older file as it
// was, and other hard links to the older file keep its contents.
void replace_file(const std::string& path, const location& at, std::span<const uint8_t> bytes,
                  const struct stat* older, const char* refusal) {
  if (refusal != nullptr) return report(path, refusal);
  std::string temporary;
  // A new file is made as open makes one; one that takes an older file's
  // place gets that file's bits once it is written.
  hold_stop_signals();
  const int fd = create_temporary(at.dir, older != nullptr ? 0600 : 0644, temporary);
  const int create_error = errno;
  if (fd >= 0) remove_on_stop_signal(at.dir, temporary.c_str());
  release_stop_signals();
  if (fd < 0) return report(path, std::strerror(create_error));
  current_save = save_under_way{path, at.dir, temporary};
  int error = write_attached(fd, bytes);
  if (error == 0 && older != nullptr) error = take_over_mode(fd, *older);
  if (close(fd) != 0 && error == 0) error = errno;
  // Bytes from a guide file cut short inside its last page read as zeros
  // without a fault: a save is put in place only from a file still whole.
  if (error == 0 && guide_file_shrank()) guide_changed();
  if (error == 0 && renameat(at.dir, temporary.c_str(), at.dir, at.leaf.c_str()) != 0) error = errno;
  if (error != 0) unlinkat(at.dir, temporary.c_str(), 0);
  remove_on_stop_signal(at.dir, nullptr);
  if (error != 0) report(path, std::strerror(error));
  current_save.reset();
}

save_plan rename_plan(const name_facts& waiting, const name_facts& to) {
  if (to.refusal != nullptr) return refused(to.refusal);
  if (to.error != 0) return failure(to.error);
  if (to.exists && S_ISLNK(to.st.st_mode)) return refused(REFUSED_LINK);
  if (to.exists && to.own != nullptr) return refused(to.own);
  if (waiting.folder_error != 0) return failure(waiting.folder_error);
  if (sticky_forbids(waiting, waiting.st.st_uid)) return failure(EPERM);
  if (to.folder_error != 0) return failure(to.folder_error);
  if (to.exists && sticky_forbids(to, to.st.st_uid)) return failure(EPERM);
  // Renamed to another name of itself, the file stays under both.
  if (is_same_file(to, waiting)) return {save_step::fail, "the same file", 0};
  const bool moves_folder = S_ISDIR(waiting.st.st_mode);
  if (moves_folder) {
    // A folder cannot go inside itself, nor take the place of anything but an empty folder.
    if (to.in_a_folder && waiting.identity_known && to.first_folder.is(waiting.st)) return failure(EINVAL);
    if (to.exists && !S_ISDIR(to.st.st_mode)) return failure(ENOTDIR);
    if (to.exists && !to.empty_folder) return failure(ENOTEMPTY);
    // Its ".." changes when it goes to another folder.
    if (to.in_a_folder && waiting.write_error != 0) return failure(waiting.write_error);
  } else if (to.exists && S_ISDIR(to.st.st_mode)) {
    return failure(EISDIR);
  }
  const save_step step = to.exists ? save_step::replace : save_step::create;
  return saved_as(step, waiting.st.st_uid, waiting.st.st_mode & 07777);
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out(shown_size(text.size()), '\0');
  show_text(text, out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

void keep_guide_file(const struct stat& guide) { guide_file = {identity_of(guide), REFUSED_GUIDE_FILE}; }

void keep_own_files() {
  listing_file = {identity_of_descriptor(STDOUT_FILENO), REFUSED_LISTING};
  schema_file = {loaded_schema_file(), REFUSED_SCHEMA_FILE};
}

void remember_first_looks() { remembering = true; }

name_facts look_at_name_before_saves(std::string_view path) {
  const auto remembered = first_looks.find(save_key(path, split_save_path(path)));
  if (remembered != first_looks.end()) return remembered->second;
  name_facts facts;
  locate(path, facts);
  return facts;
}

save_plan plan_save(const name_facts& name, const name_facts* waiting) {
  if (waiting != nullptr) return rename_plan(*waiting, name);
  if (name.refusal != nullptr) return refused(name.refusal);
  if (name.error != 0) return failure(name.error);
  if (!name.exists) {
    if (name.folder_error != 0) return failure(name.folder_error);
    return saved_as(save_step::create, effective_user(), 0644 & ~creation_mask());
  }
  const struct stat& st = name.st;
  if (S_ISLNK(st.st_mode)) return refused(REFUSED_LINK);
  if (name.own != nullptr) return refused(name.own);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return {save_step::in_place, nullptr, 0};
  // Replacing needs leave to write the folder only; a file the user may not
  // write is still not written over.
  if (name.write_error != 0) return failure(name.write_error);
  if (name.folder_error != 0) return failure(name.folder_error);
  if (sticky_forbids(name, st.st_uid)) return failure(EPERM);
  const bool took_owner = may_take_over_owner(st);
  return saved_as(save_step::replace, took_owner ? st.st_uid : effective_user(),
                  replacing_mode(st, took_owner));
}

void save_file(std::string_view path, std::span<const uint8_t> bytes, bool inside_record) {
  // The name is copied out of the mapping first: all that follows may report it.
  const std::string name(path);
  // Bytes past their record belong to the records after it, whose own file
  // items may save them again: each record could then write most of the
  // guide file once more. They are refused once every older refusal has had
  // its say, just before anything would be written.
  const char* past = inside_record ? nullptr : REFUSED_PAST_RECORD;
  if (may_land_on_tmpfile(split_save_path(name))) tmpfile_may_wait = true;
  name_facts facts;
  const std::optional<location> at = locate_to_change(name, facts);
  const save_plan plan = plan_save(facts);
  switch (plan.step) {
    case save_step::refuse:
    case save_step::fail: return report(name, plan.why);
    case save_step::create: return replace_file(name, *at, bytes, nullptr, past);
    case save_step::replace: return replace_file(name, *at, bytes, &facts.st, past);
    case save_step::in_place: return write_in_place(name, *at, bytes, facts.st, past);
  }
}

void rename_tmpfile(std::string_view path) {
  if (!tmpfile_may_wait) return;
  name_facts waiting;
  const std::optional<location> from = locate_to_change(TMPFILE_NAME, waiting);
  // One of the run's own files under that name is no attached file waiting
  // for a name, and no save of the run can take its place.
  if (!waiting.exists || waiting.own != nullptr) {
    tmpfile_may_wait = false;
    return;
  }
  const std::string name(path);
  name_facts facts;
  const std::optional<location> at = locate_to_change(name, facts);
  const save_plan plan = plan_save(facts, &waiting);
  if (plan.step == save_step::refuse) return report(name, plan.why);
  // A rename that cannot go through is left alone: the file stays under its waiting name.
  if (plan.step == save_step::fail) return;
  // The plan has ruled out a rename to another name of the waiting file
  // itself, the one rename that goes through and leaves it where it was.
  if (renameat(from->dir, TMPFILE_NAME, at->dir, at->leaf.c_str()) == 0) tmpfile_may_wait = false;
}

void abandon_save() {
  if (!current_save) return;
  if (!current_save->temporary.empty()) unlinkat(current_save->dir, current_save->temporary.c_str(), 0);
  report(current_save->path, GUIDE_CHANGED);
  current_save.reset();
}

bool extraction_failed() { return failed; }
