// PowerCut: a file layer for SQLite that knows what a power cut keeps. It
// forwards to the default file layer and is made the default itself. For the
// files it watches (those whose path starts with a watched prefix) it keeps
// what has reached the disk: the content as of each file's last sync, and
// the writes and truncations since, in order.
//
// Armed at write n, it refuses the n-th write to a watched file and every
// write, truncation, sync and deletion after it: the power is gone, and the
// process's connection may be closed without anything more reaching the
// files. `restore` then leaves each watched file as a disk would after the
// cut: its synced content plus a prefix of the unsynced writes, in their
// order (a random one, or none). The shared-memory index (-shm) is not
// durable at all and is removed. Creating and deleting a file count as done
// at once.
//
// A sync made to fail (`fail_syncs`) loses the writes it was for, as a
// disk's write-back error does: the system marks the pages it could not
// write as clean, so no later sync writes them and a later sync succeeds
// without them. Reads still see them; only writing them again brings them to
// the disk.
//
// One instance per process, used from the test's thread only.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorin::core::test {

class PowerCut {
 public:
  // Makes the file layer the default until uninstall.
  static PowerCut& install() {
    PowerCut& p = instance();
    if (!p.real_) {
      p.real_ = sqlite3_vfs_find(nullptr);
      p.vfs_ = *p.real_;
      p.vfs_.iVersion = 2;
      p.vfs_.szOsFile = static_cast<int>(sizeof(File)) + p.real_->szOsFile;
      p.vfs_.zName = "power-cut";
      p.vfs_.pNext = nullptr;
      p.vfs_.xOpen = &open_file;
      p.vfs_.xDelete = &delete_file;
      p.vfs_.xAccess = [](sqlite3_vfs*, const char* n, int f, int* r) { return real()->xAccess(real(), n, f, r); };
      p.vfs_.xFullPathname = [](sqlite3_vfs*, const char* n, int sz, char* out) {
        return real()->xFullPathname(real(), n, sz, out);
      };
    }
    sqlite3_vfs_register(&p.vfs_, 1);
    return p;
  }
  static void uninstall() {
    PowerCut& p = instance();
    if (!p.real_) return;
    sqlite3_vfs_unregister(&p.vfs_);
    sqlite3_vfs_register(p.real_, 1);
  }

  // Files whose path starts with `prefix` are watched from now on.
  void watch(const std::string& prefix) { prefixes_.push_back(prefix); }
  // Forgets every file and prefix; nothing is armed. Use with no watched file open.
  void reset() {
    prefixes_.clear();
    files_.clear();
    writes_ = 0;
    cut_at_ = 0;
    cut_ = false;
    fail_syncs(false);
  }
  // The power goes at the n-th write to a watched file from now (0: never).
  void arm(int n) {
    writes_ = 0;
    cut_at_ = n;
  }
  // Writes to watched files since the last arm.
  int writes() const { return writes_; }
  // Whether the power is gone.
  bool cut() const { return cut_; }
  // Cuts the power now, if it is not gone yet.
  void cut_now() { cut_ = true; }
  // While on, every sync of a watched file fails and loses the writes it
  // was for.
  void fail_syncs(bool on) { fail_syncs_from(on ? 1 : 0); }
  // The same from the n-th sync of a watched file on, counted from now (0:
  // none fails).
  void fail_syncs_from(int n) {
    syncs_ = 0;
    fail_from_ = n;
  }
  // Syncs of watched files since the last fail_syncs or fail_syncs_from.
  int syncs() const { return syncs_; }

  // Which of the writes that were not synced a cut leaves on the disk.
  enum class Kept { random_prefix, none };

  // After the cut, once every connection to the watched files is gone:
  // leaves each watched file as the disk holds it, and the power back on.
  void restore(std::mt19937& rng, Kept mode = Kept::random_prefix) {
    namespace fs = std::filesystem;
    for (auto& [path, f] : files_) {
      if (!f.durable) {
        fs::remove(path);
        continue;
      }
      std::string content = *f.durable;
      const size_t kept = mode == Kept::none ? 0 : rng() % (f.unsynced.size() + 1);
      for (size_t i = 0; i < kept; ++i) apply(content, f.unsynced[i]);
      std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), std::streamsize(content.size()));
      f.durable = std::move(content);
      f.unsynced.clear();
    }
    for (const std::string& prefix : prefixes_) fs::remove(prefix + "-shm");
    cut_ = false;
    cut_at_ = 0;
  }

 private:
  // One write (data) or truncation (no data) since the last sync.
  struct Change {
    sqlite3_int64 offset;
    std::string data;
    bool truncate;
  };
  struct Disk {
    std::optional<std::string> durable;  // nullopt: the file does not exist
    std::vector<Change> unsynced;
  };
  struct File {
    sqlite3_file base;
    Disk* disk;  // null for a file that is not watched
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static PowerCut& instance() {
    static PowerCut p;
    return p;
  }
  static sqlite3_vfs* real() { return instance().real_; }
  static File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real_of(sqlite3_file* f) { return as_file(f)->real(); }

  static void apply(std::string& content, const Change& c) {
    const size_t at = static_cast<size_t>(c.offset);
    if (c.truncate) {
      content.resize(at);
      return;
    }
    if (content.size() < at + c.data.size()) content.resize(at + c.data.size());
    std::memcpy(content.data() + at, c.data.data(), c.data.size());
  }

  Disk* watched(const char* name) {
    if (!name) return nullptr;
    const std::string path(name);
    for (const std::string& prefix : prefixes_) {
      if (path.rfind(prefix, 0) != 0) continue;
      auto [it, fresh] = files_.try_emplace(path);
      if (fresh) {
        // A file first seen here is on the disk as it is now.
        std::ifstream in(path, std::ios::binary);
        if (in) it->second.durable = std::string(std::istreambuf_iterator<char>(in), {});
      }
      return &it->second;
    }
    return nullptr;
  }

  // Whether a change to a watched file may reach it; counts writes.
  bool powered(bool is_write) {
    if (cut_) return false;
    if (is_write && ++writes_ == cut_at_) cut_ = true;
    return !cut_;
  }

  static int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    PowerCut& p = instance();
    File* file = as_file(f);
    std::memset(file->real(), 0, static_cast<size_t>(p.real_->szOsFile));
    file->disk = p.watched(name);
    if (file->disk && p.cut_) {
      f->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
    const int rc = p.real_->xOpen(p.real_, name, file->real(), flags, out);
    f->pMethods = file->real()->pMethods ? &kMethods : nullptr;
    if (rc == SQLITE_OK && file->disk && !file->disk->durable) file->disk->durable = std::string();
    return rc;
  }

  static int delete_file(sqlite3_vfs*, const char* name, int sync_dir) {
    PowerCut& p = instance();
    Disk* disk = p.watched(name);
    if (disk && !p.powered(false)) return SQLITE_IOERR_DELETE;
    const int rc = p.real_->xDelete(p.real_, name, sync_dir);
    if (disk && rc == SQLITE_OK) *disk = Disk{};
    return rc;
  }

  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    Disk* disk = as_file(f)->disk;
    if (disk) {
      if (!instance().powered(true)) return SQLITE_IOERR_WRITE;
      disk->unsynced.push_back(Change{o, std::string(static_cast<const char*>(b), size_t(n)), false});
    }
    return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
  }

  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    Disk* disk = as_file(f)->disk;
    if (disk) {
      if (!instance().powered(false)) return SQLITE_IOERR_TRUNCATE;
      disk->unsynced.push_back(Change{size, {}, true});
    }
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
  }

  // The real disk is not asked: the test's files need not outlast it, and
  // a sync costs milliseconds on a busy machine.
  static int sync(sqlite3_file* f, int) {
    Disk* disk = as_file(f)->disk;
    if (disk) {
      PowerCut& p = instance();
      if (!p.powered(false)) return SQLITE_IOERR_FSYNC;
      if (++p.syncs_ >= p.fail_from_ && p.fail_from_ > 0) {
        disk->unsynced.clear();
        return SQLITE_IOERR_FSYNC;
      }
      for (const Change& c : disk->unsynced) apply(*disk->durable, c);
      disk->unsynced.clear();
    }
    return SQLITE_OK;
  }

  static const sqlite3_io_methods kMethods;

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::vector<std::string> prefixes_;
  std::map<std::string, Disk> files_;
  int writes_ = 0;
  int cut_at_ = 0;  // 0: never
  bool cut_ = false;
  int syncs_ = 0;
  int fail_from_ = 0;  // 0: never
};

// Version 2: shared memory for the log's index, no memory-mapped reads.
inline const sqlite3_io_methods PowerCut::kMethods = {
    2,
    [](sqlite3_file* f) { return PowerCut::real_of(f)->pMethods->xClose(PowerCut::real_of(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return PowerCut::real_of(f)->pMethods->xRead(PowerCut::real_of(f), b, n, o);
    },
    &PowerCut::write,
    &PowerCut::truncate,
    &PowerCut::sync,
    [](sqlite3_file* f, sqlite3_int64* s) {
      return PowerCut::real_of(f)->pMethods->xFileSize(PowerCut::real_of(f), s);
    },
    [](sqlite3_file* f, int l) { return PowerCut::real_of(f)->pMethods->xLock(PowerCut::real_of(f), l); },
    [](sqlite3_file* f, int l) { return PowerCut::real_of(f)->pMethods->xUnlock(PowerCut::real_of(f), l); },
    [](sqlite3_file* f, int* r) { return PowerCut::real_of(f)->pMethods->xCheckReservedLock(PowerCut::real_of(f), r); },
    [](sqlite3_file* f, int op, void* a) {
      return PowerCut::real_of(f)->pMethods->xFileControl(PowerCut::real_of(f), op, a);
    },
    [](sqlite3_file* f) { return PowerCut::real_of(f)->pMethods->xSectorSize(PowerCut::real_of(f)); },
    [](sqlite3_file* f) { return PowerCut::real_of(f)->pMethods->xDeviceCharacteristics(PowerCut::real_of(f)); },
    [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
      return PowerCut::real_of(f)->pMethods->xShmMap(PowerCut::real_of(f), pg, sz, ext, p);
    },
    [](sqlite3_file* f, int off, int n, int fl) {
      return PowerCut::real_of(f)->pMethods->xShmLock(PowerCut::real_of(f), off, n, fl);
    },
    [](sqlite3_file* f) { PowerCut::real_of(f)->pMethods->xShmBarrier(PowerCut::real_of(f)); },
    // The index is removed after a cut whatever happens here.
    [](sqlite3_file* f, int del) {
      return PowerCut::real_of(f)->pMethods->xShmUnmap(PowerCut::real_of(f), PowerCut::instance().cut_ ? 0 : del);
    },
    nullptr,
    nullptr,
};

}  // namespace quorin::core::test
