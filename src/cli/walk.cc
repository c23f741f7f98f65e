// walk.cc - a depth-first walk of each folder, entries sorted by name.
#include "cli/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexm::cli {

namespace {

// Turns command-line names into a flat file list: expandFolders passes other names through and
// hands each folder to walk, which recurses depth first and appends to the one shared list. Errors
// go into the report and the walk goes on.
void walk(const Options& o, const std::string& folder, std::vector<std::string>* out, Report* report) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    report->error(folder, std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  if (errno != 0) report->error(folder, std::strerror(errno));
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    struct stat st;
    // lstat reports a link as a link, which passes neither test below, so a link to a parent
    // folder cannot make the walk loop.
    if (::lstat(path.c_str(), &st) != 0) {
      report->error(path, std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
      // The folder is already closed, so a deep tree holds no descriptor per level.
      walk(o, path, out, report);
    } else if (S_ISREG(st.st_mode) && endsWith(name, o.suffix) != (o.mode == Mode::compress)) {
      out->push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> expandFolders(const Options& o, const std::vector<std::string>& names, Report* report) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    struct stat st;
    // Unlike lstat in walk, stat follows a link named directly. A name it fails on is kept,
    // unreported.
    if (name != "-" && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walk(o, name, &out, report);
    } else {
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace vexm::cli
