// The outputs of one tool command, replaced together or not at all: each is written to a
// temporary file beside it, and only when every one is complete are they renamed into
// place; on any failure nothing is replaced and the temporary files are removed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

class OUTPUT_FILES {
  public:
    OUTPUT_FILES() = default;
    OUTPUT_FILES(const OUTPUT_FILES&) = delete;
    OUTPUT_FILES& operator=(const OUTPUT_FILES&) = delete;
    ~OUTPUT_FILES() { DISCARD(); }

    // Readies PATH for its new contents; WRITE_TO is where to write them. That is a new
    // temporary file beside the file PATH names (a symbolic link is followed: the file it
    // names is replaced and the link stays), which keeps the old file's permissions; or,
    // when PATH is a character device or a FIFO, PATH itself, written in place and never
    // replaced. false with the reason in WHY: "not a regular file" for a directory, a
    // block device or a socket there; the system's reason when no temporary file can be
    // made.
    bool ADD(const std::string& PATH, std::string& WRITE_TO, std::string& WHY);
    // ADD, then BYTES written whole and on the disk (a device or FIFO: written now).
    bool PUT(const std::string& PATH, const std::vector<uint8_t>& BYTES, std::string& WHY);
    // Every temporary file renamed over its path, in the order added; false with the
    // path and the reason in WHY when one cannot be (the rest are then removed).
    bool COMMIT(std::string& WHY);
    // The temporary files removed, nothing replaced. Safe to call more than once.
    void DISCARD();
    // The temporary files not yet renamed (for an exit hook that removes them).
    const std::vector<std::string>& PENDING() const { return TEMPS_; }

  private:
    std::vector<std::string> TEMPS_;   // made and not yet renamed
    std::vector<std::string> TARGETS_; // the file each replaces
};

} // namespace tools
