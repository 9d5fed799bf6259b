#include "keys/key_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/secret.hpp"
#include "terminal/console.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

std::unexpected<auth::AuthError> system_failure(const std::string& what, int error) {
  return std::unexpected(auth::AuthError(what + ": " + std::strerror(error)));
}

/// The folder and the name of a path that realpath() gave, which is absolute.
struct PathParts {
  std::string folder;
  std::string name;
};

PathParts split(const std::string& absolute) {
  const std::size_t slash = absolute.rfind('/');
  return {slash == 0 ? std::string("/") : absolute.substr(0, slash), absolute.substr(slash + 1)};
}

// The most a rewrite waits, in all, for the lock: another process may hold
// it for as long as it likes, and a rotation run by a script must end.
constexpr auto kLockWait = std::chrono::seconds(10);

// Takes the exclusive lock on `fd`, trying again until `deadline`. Gives 0
// once the lock is held, or the errno of the failure: EWOULDBLOCK when the
// deadline came first.
int lock_before(int fd, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(2 * pause, std::chrono::milliseconds(50));
  }
}

// Opens and locks the file that `name` in the folder is now. A rewrite that
// held the lock while we waited for it has renamed a new file over the one we
// opened, which nobody will write again: then we start over with the new one,
// within the same wait. (A lock on the file itself, rather than on a lock
// file beside it, leaves nothing behind and needs no second name that
// another user could occupy.)
std::expected<Descriptor, auth::AuthError> open_locked(int folder, const std::string& name, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    // Without blocking, and looked at before it is locked or read: a FIFO
    // would keep open(2) waiting for a writer that may never come.
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) return system_failure("the key file " + path + " cannot be read", errno);
    struct stat opened{};
    if (::fstat(file.get(), &opened) != 0) return system_failure("the key file " + path + " cannot be read", errno);
    if (!S_ISREG(opened.st_mode))
      return std::unexpected(auth::AuthError("the key file " + path + " is not a regular file"));
    const int error = lock_before(file.get(), deadline);
    if (error == EWOULDBLOCK)
      return std::unexpected(auth::AuthError("the key file " + path + " is locked by another process"));
    if (error != 0) return system_failure("the key file " + path + " cannot be locked", error);
    struct stat current{};
    if (::fstatat(folder, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we waited: try it again, and fail there
      return system_failure("the key file " + path + " cannot be read", errno);
    }
    if (opened.st_dev != current.st_dev || opened.st_ino != current.st_ino) continue;
    return file;
  }
}

std::expected<SecretText, auth::AuthError> read_all(int fd, const std::string& path) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return system_failure("the key file " + path + " cannot be read", errno);
  if (static_cast<std::size_t>(status.st_size) > kLargestKeySetFile)
    return std::unexpected(auth::AuthError("the key file " + path + " holds more than " +
                                           std::to_string(kLargestKeySetFile) + " bytes, too many for a key set"));
  // One byte more than the size, to see the end of a file that grew.
  SecretText content(static_cast<std::size_t>(status.st_size) + 1);
  std::string& text = content.text();
  text.resize(text.capacity());
  const auto size = read_into(fd, text);
  if (!size) return system_failure("the key file " + path + " cannot be read", size.error());
  if (*size == text.size())
    return std::unexpected(auth::AuthError("the key file " + path + " changed while it was read"));
  text.resize(*size);
  return content;
}

constexpr std::size_t kRandomBytes = 6;
constexpr std::string_view kTemporarySuffix = ".tmp";

// A name beside the file's that no one else uses: a dot (so that listings
// hide it), the file's name and random letters. Left behind only if the
// process stops between creating and renaming it.
std::expected<std::string, auth::AuthError> temporary_name(const std::string& name) {
  std::array<std::uint8_t, kRandomBytes> random{};
  if (!auth::draw_random_bytes(random)) return system_failure("could not draw a name for the new key file", errno);
  std::string text = "." + name + ".";
  auth::append_hex(text, random);
  return text + std::string(kTemporarySuffix);
}

// Removes what rewrites that were stopped midway left behind: new contents,
// keys among them, never put in place. Only with the lock held, when no
// other rewrite can be writing one. Nothing here is worth failing for.
void remove_abandoned(int folder, const std::string& name) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* const entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  const std::string prefix = "." + name + ".";
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view found = entry->d_name;
    if (found.size() != prefix.size() + 2 * kRandomBytes + kTemporarySuffix.size() || !found.starts_with(prefix) ||
        !found.ends_with(kTemporarySuffix))
      continue;
    const std::string_view random = found.substr(prefix.size(), 2 * kRandomBytes);
    if (random.find_first_not_of("0123456789abcdef") == std::string_view::npos) abandoned.emplace_back(found);
  }
  ::closedir(entries);
  for (const std::string& file : abandoned) ::unlinkat(folder, file.c_str(), 0);
}

// The largest entry of the user or group database looked up: a group of
// many members takes more than the first buffer.
constexpr std::size_t kLargestEntry = std::size_t{1} << 20;

// The name in an entry of the user or group database, looked up with
// getpwuid_r or getgrgid_r.
template <typename Entry, typename Id, typename Lookup>
std::optional<std::string> entry_name(Id id, Lookup lookup, char* Entry::* name) {
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kLargestEntry) {
      buffer.resize(2 * buffer.size());
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return std::string(entry.*name);
  }
}

// "user:group" for a message, numbers where the system knows no names.
std::string owner_text(uid_t uid, gid_t gid) {
  const auto user = entry_name<passwd>(uid, ::getpwuid_r, &passwd::pw_name);
  const auto group = group_name(gid);
  return visible_text(user.value_or(std::to_string(uid))) + ":" + visible_text(group.value_or(std::to_string(gid)));
}

/// The new file, not yet in place.
struct Temporary {
  std::string name;
  bool owner_kept = true;  ///< it has the old file's owner and group
};

// Gives the new file the old one's owner, group and mode, so that whoever
// read the key reads the new one: a service that reads it through its group
// is not locked out by a rotation run as root. A key that others could read
// becomes its owner's alone. Only root may give a file to another user;
// anyone else keeps the group if it is one of theirs, and the group's access
// goes when the group cannot be kept. Says whether both were kept.
std::expected<bool, auth::AuthError> take_over(int fd, const struct stat& old, const std::string& what) {
  mode_t mode = (old.st_mode & S_IRWXO) != 0 ? mode_t{S_IRUSR | S_IWUSR} : old.st_mode & (S_IRWXU | S_IRWXG);
  struct stat made{};
  if (::fstat(fd, &made) != 0) return system_failure(what, errno);
  bool owner_kept = made.st_uid == old.st_uid;
  bool group_kept = made.st_gid == old.st_gid;
  if ((!owner_kept || !group_kept) && ::fchown(fd, old.st_uid, old.st_gid) == 0) owner_kept = group_kept = true;
  if (!group_kept && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) group_kept = true;
  if (!group_kept) mode &= ~mode_t{S_IRWXG};
  if (::fchmod(fd, mode) != 0) return system_failure(what, errno);
  return owner_kept && group_kept;
}

// Creates, writes and syncs the new file, with the old one's owner, group
// and mode; removes it again if any step fails.
std::expected<Temporary, auth::AuthError> write_temporary(int folder, const std::string& name, std::string_view content,
                                                          const struct stat& old, const std::string& path) {
  const std::string what = "the new content of " + path + " cannot be written";
  for (;;) {
    auto temporary = temporary_name(name);
    if (!temporary) return std::unexpected(temporary.error());
    // The mode is set at creation: the key is never readable by others, not
    // even for a moment.
    Descriptor file(::openat(folder, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
      if (errno == EEXIST) continue;
      return system_failure(what, errno);
    }
    std::expected<bool, auth::AuthError> written = true;
    if (auto wrote = write_all(file.get(), content); !wrote) written = system_failure(what, wrote.error());
    if (written) written = take_over(file.get(), old, what);
    if (written && ::fsync(file.get()) != 0) written = system_failure(what, errno);
    if (file.close() != 0 && written) written = system_failure(what, errno);
    if (!written) {
      ::unlinkat(folder, temporary->c_str(), 0);
      return std::unexpected(written.error());
    }
    return Temporary{.name = std::move(*temporary), .owner_kept = *written};
  }
}

}  // namespace

std::optional<std::string> group_name(gid_t gid) { return entry_name<group>(gid, ::getgrgid_r, &group::gr_name); }

std::expected<void, auth::AuthError> rewrite_file(const std::string& file, const FileChange& change) {
  // The path as the messages repeat it: a file name may hold line feeds and
  // terminal controls.
  const std::string path = visible_text(file);
  // A symbolic link stays where it is; the file it leads to is replaced.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(file.c_str(), nullptr), &std::free);
  if (!resolved) return system_failure("the key file " + path + " cannot be read", errno);
  const PathParts target = split(resolved.get());

  const Descriptor folder(::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return system_failure("the folder of the key file " + path + " cannot be opened", errno);

  // Held until the new file has taken the old one's name.
  auto locked = open_locked(folder.get(), target.name, path);
  if (!locked) return std::unexpected(locked.error());
  remove_abandoned(folder.get(), target.name);
  struct stat old{};
  if (::fstat(locked->get(), &old) != 0) return system_failure("the key file " + path + " cannot be read", errno);
  const auto current = read_all(locked->get(), path);
  if (!current) return std::unexpected(current.error());

  const auto next = change(current->view());
  if (!next) return std::unexpected(next.error());

  const auto temporary = write_temporary(folder.get(), target.name, next->view(), old, path);
  if (!temporary) return std::unexpected(temporary.error());
  if (::renameat(folder.get(), temporary->name.c_str(), folder.get(), target.name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), temporary->name.c_str(), 0);
    return system_failure("the key file " + path + " cannot be replaced", error);
  }
  // The rename is durable only once the folder is.
  if (::fsync(folder.get()) != 0)
    return system_failure("the folder of the key file " + path + " cannot be synced", errno);
  if (!temporary->owner_kept) {
    struct stat now{};
    if (::fstatat(folder.get(), target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0)
      write_error("Warning: the key file " + path + " now belongs to " + owner_text(now.st_uid, now.st_gid) +
                  ", not to " + owner_text(old.st_uid, old.st_gid) +
                  " as before (only root can give a file to another user); chown it back, or rotate it as root\n");
  }
  return {};
}

}  // namespace quorvane::cli
