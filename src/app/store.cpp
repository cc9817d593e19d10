#include "app/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/ascii.h"
#include "core/log.h"
#include "storage/open_database.h"

namespace sunup {
namespace {

// "mkdir /srv/data: not a directory", the operating system's reason in the
// form the rest of the log uses.
std::string mkdirError(const std::filesystem::path& path, const std::error_code& ec) {
  return "mkdir " + path.string() + ": " + ascii::lowerFirst(ec.message());
}

// An SQLite file is safe for one writing process only: two services on one
// data/ would each hold a registry of their own and push every summary
// twice. The lock goes with its descriptor, so also when the process dies.
class DataLock {
 public:
  static Result<std::shared_ptr<DataLock>> take(const std::filesystem::path& dataDir) {
    const std::string path = (dataDir / kFile).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open data/" + std::string(kFile) + ": " + ascii::lowerFirst(std::strerror(errno)));
    auto lock = std::shared_ptr<DataLock>(new DataLock(fd));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EWOULDBLOCK)
      return fail("another Sunup process is using data/ (data/" + std::string(kFile) + " is locked)");
    return fail("lock data/" + std::string(kFile) + ": " + ascii::lowerFirst(std::strerror(errno)));
  }
  ~DataLock() { ::close(fd_); }
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  static constexpr const char* kFile = "sunup.lock";
  explicit DataLock(int fd) : fd_(fd) {}
  int fd_;
};

// The SQLite store with the lock on its folder, held as long as the store.
Result<std::shared_ptr<storage::Database>> openLockedSQLite(const std::filesystem::path& dataDir) {
  auto lock = DataLock::take(dataDir);
  if (!lock) return fail(lock.error());
  auto db = storage::openSQLite(storage::kDefaultSQLiteURI);
  if (!db) return fail(db.error());
  struct Locked {
    std::shared_ptr<DataLock> lock;
    std::shared_ptr<storage::Database> db;
  };
  auto both = std::make_shared<Locked>(Locked{std::move(*lock), std::move(*db)});
  storage::Database* store = both->db.get();
  return std::shared_ptr<storage::Database>(std::move(both), store);
}

}  // namespace

Result<std::shared_ptr<storage::Database>> openStore(const std::string& databaseURL) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error(ec.message()).wrap("failed to get cwd"));

  std::filesystem::path dataDir = cwd / "data";
  std::filesystem::create_directories(dataDir, ec);
  if (ec || !std::filesystem::is_directory(dataDir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(Error(mkdirError(dataDir, ec)).wrap("failed to create data directory at " + dataDir.string()));
  }
  log::info("data directory created", {{"path", dataDir.string()}});

  auto db = databaseURL.empty() ? openLockedSQLite(dataDir) : storage::openDatabase(databaseURL);
  if (!db) return fail(db.error().wrap("failed to initialize db"));
  return std::move(*db);
}

}  // namespace sunup
