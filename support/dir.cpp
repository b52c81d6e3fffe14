/*
 * Creates a folder path from the top down, recursing into the parent before making the folder
 * itself.
 */
#include "support/dir.h"

#include <sys/stat.h>

#include <cerrno>

namespace support {

Error MkdirAll(const std::string& path, unsigned perm) {
  if (path.empty()) return {};
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  // Skips trailing slashes first, so "a/b//" has the parent "a".
  size_t slash = path.find_last_not_of('/');
  if (slash != std::string::npos) slash = path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), perm)) return err;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // Something else may have created the folder since the first stat; that counts as success.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + path, e);
  }
  return {};
}

}  // namespace support
