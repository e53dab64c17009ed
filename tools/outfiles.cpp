// The tools' outputs replaced together or not at all: temporary files beside their
// targets, synced, renamed only when all are complete; devices and FIFOs written in place.
#include "tools/outfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tools {

namespace {

namespace fs = std::filesystem;

// BYTES written whole to FD; false with errno set.
bool WRITE_ALL(int FD, const std::vector<uint8_t>& BYTES) {
    size_t DONE = 0;
    while (DONE < BYTES.size()) {
        const ssize_t N = write(FD, BYTES.data() + DONE, BYTES.size() - DONE);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) {
            if (N == 0) errno = EIO;
            return false;
        }
        DONE += static_cast<size_t>(N);
    }
    return true;
}

// The file PATH stands for: a symbolic link's target (when it resolves), else PATH.
fs::path TARGET_OF(const std::string& PATH) {
    std::error_code NOT_LINK, UNRESOLVED;
    if (!fs::is_symlink(PATH, NOT_LINK)) return PATH;
    const fs::path RESOLVED = fs::canonical(PATH, UNRESOLVED);
    return UNRESOLVED ? fs::path(PATH) : RESOLVED;
}

bool WRITTEN_IN_PLACE(const struct stat& ST) {
    return S_ISCHR(ST.st_mode) || S_ISFIFO(ST.st_mode);
}

} // namespace

bool OUTPUT_FILES::ADD(const std::string& PATH, std::string& WRITE_TO, std::string& WHY) {
    const fs::path TARGET = TARGET_OF(PATH);
    struct stat OLD {};
    const bool EXISTS = stat(TARGET.c_str(), &OLD) == 0;
    if (EXISTS && WRITTEN_IN_PLACE(OLD)) {
        WRITE_TO = PATH;
        return true;
    }
    if (EXISTS && !S_ISREG(OLD.st_mode)) {
        WHY = "not a regular file";
        return false;
    }
    const fs::path DIR = TARGET.has_parent_path() ? TARGET.parent_path() : fs::path(".");
    std::string NAME = ".";
    NAME += TARGET.filename().string();
    NAME += ".XXXXXX";
    std::string TEMP = (DIR / NAME).string();
    const int FD = mkstemp(TEMP.data());
    if (FD < 0) {
        WHY = std::strerror(errno);
        return false;
    }
    // A file replaced keeps its permissions; a new one gets the usual ones, not mkstemp's
    // owner-only ones.
    const mode_t MASK = umask(0);
    umask(MASK);
    const mode_t MODE = EXISTS ? (OLD.st_mode & 07777) : (0666 & ~MASK);
    const bool MODE_SET = fchmod(FD, MODE) == 0;
    const int ERR = errno;
    close(FD);
    if (!MODE_SET) {
        unlink(TEMP.c_str());
        WHY = std::strerror(ERR);
        return false;
    }
    TEMPS_.push_back(TEMP);
    TARGETS_.push_back(TARGET.string());
    WRITE_TO = TEMP;
    return true;
}

bool OUTPUT_FILES::PUT(const std::string& PATH, const std::vector<uint8_t>& BYTES,
                       std::string& WHY) {
    std::string TO;
    if (!ADD(PATH, TO, WHY)) return false;
    const bool IN_PLACE = TEMPS_.empty() || TEMPS_.back() != TO;
    // A FIFO that nobody reads is refused at once rather than waited on for ever.
    const int FD = open(TO.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | (IN_PLACE ? 0 : O_TRUNC));
    if (FD < 0) {
        WHY = errno == ENXIO ? "a FIFO with no reader" : std::strerror(errno);
        return false;
    }
    fcntl(FD, F_SETFL, fcntl(FD, F_GETFL) & ~O_NONBLOCK);
    // On the disk before it takes the name (a device has nothing to sync).
    bool OK = WRITE_ALL(FD, BYTES) && (IN_PLACE || fsync(FD) == 0);
    if (!OK) WHY = std::strerror(errno);
    if (close(FD) != 0 && OK) OK = false, WHY = std::strerror(errno);
    return OK;
}

bool OUTPUT_FILES::COMMIT(std::string& WHY) {
    for (size_t I = 0; I < TEMPS_.size(); ++I) {
        if (std::rename(TEMPS_[I].c_str(), TARGETS_[I].c_str()) != 0) {
            WHY = TARGETS_[I] + ": " + std::strerror(errno);
            TEMPS_.erase(TEMPS_.begin(), TEMPS_.begin() + static_cast<long>(I));
            TARGETS_.erase(TARGETS_.begin(), TARGETS_.begin() + static_cast<long>(I));
            DISCARD();
            return false;
        }
    }
    TEMPS_.clear();
    TARGETS_.clear();
    return true;
}

void OUTPUT_FILES::DISCARD() {
    for (const std::string& T : TEMPS_) unlink(T.c_str());
    TEMPS_.clear();
    TARGETS_.clear();
}

} // namespace tools
