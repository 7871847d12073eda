// How -f takes apart the name of an attached file: the folders on the way,
// "." and empty parts passed over, and the last part, the file's own name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct save_path {
  std::vector<std::string> folders;
  std::string leaf;
  bool outside = false;  // absolute, or climbing out through ".."
};

inline save_path split_save_path(std::string_view path) {
  save_path parts;
  size_t at = 0;
  for (size_t slash; (slash = path.find('/', at)) != std::string_view::npos; at = slash + 1) {
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.folders.emplace_back(part);
  }
  const size_t last_slash = path.rfind('/');
  parts.leaf = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  // A name that ends in "/" names a folder, as it does for open: it cannot be written.
  if (parts.leaf.empty() && !path.empty()) parts.leaf.assign(1, '.');

  bool climbs = parts.leaf == "..";
  for (const std::string& folder : parts.folders) climbs = climbs || folder == "..";
  parts.outside = path.starts_with('/') || climbs;
  return parts;
}

// One name for each way of writing a path that -f resolves alike ("./a//b" is "a/b").
inline std::string save_key(std::string_view path, const save_path& parts) {
  if (path.empty() || parts.outside) return std::string(path);
  std::string key;
  for (const std::string& folder : parts.folders) key += folder + "/";
  return key + parts.leaf;
}
