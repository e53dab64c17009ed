// What several test files need alike: a fresh folder for the running test, bytes to and
// from a descriptor, a listener on the loopback, a table row's name as its test's, files
// written and read whole,
// ringtool run with its output and exit status captured, a bank record whose words tell
// where they came from, and the check that a fuzz corpus is current.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bank/bank.h"

namespace test_support {

namespace fs = std::filesystem;

// Every byte waiting on FD, after a short grace for late writes.
inline std::string DRAIN(int FD) {
    std::string OUT;
    char BUF[8192];
    for (;;) {
        pollfd P{FD, POLLIN, 0};
        if (poll(&P, 1, 20) <= 0) break;
        ssize_t N = read(FD, BUF, sizeof BUF);
        if (N <= 0) break;
        OUT.append(BUF, static_cast<size_t>(N));
    }
    return OUT;
}

// All of BYTES to FD; false when a write fails, which fails the test unless the peer may
// have gone by then (WRITE_ALL<true>: a door typed at after its end). The one writer of the
// tests; WRITE_ALL<true> needs no GoogleTest (the benchmarks run the door through it too).
template <bool MAY_FAIL = false>
bool WRITE_ALL(int FD, const std::string& BYTES) {
    size_t DONE = 0;
    while (DONE < BYTES.size()) {
        ssize_t N = write(FD, BYTES.data() + DONE, BYTES.size() - DONE);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) {
            if constexpr (!MAY_FAIL) ADD_FAILURE() << "write to descriptor " << FD << " failed";
            return false;
        }
        DONE += static_cast<size_t>(N);
    }
    return true;
}

// A listener on a free port of 127.0.0.1, standing in for a server (a BBS's door server);
// its port in *PORT. -1 when none could be made.
inline int LISTEN(int* PORT) {
    int FD = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LEN = sizeof A;
    if (FD < 0 || bind(FD, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FD, 1) != 0 ||
        getsockname(FD, reinterpret_cast<sockaddr*>(&A), &LEN) != 0) {
        if (FD >= 0) close(FD);
        return -1;
    }
    *PORT = ntohs(A.sin_port);
    return FD;
}

// TEXT as a test's name: every run of characters other than letters and digits made one
// '_' (GoogleTest takes letters, digits and '_' only).
inline std::string TEST_NAME(const std::string& TEXT) {
    std::string OUT;
    for (char C : TEXT) {
        if (std::isalnum(static_cast<unsigned char>(C))) {
            OUT += C;
        } else if (!OUT.empty() && OUT.back() != '_') {
            OUT += '_';
        }
    }
    while (!OUT.empty() && OUT.back() == '_') OUT.pop_back();
    return OUT.empty() ? "_" : OUT;
}

// A table's row as its test's name (INSTANTIATE_TEST_SUITE_P's last argument): the row's
// NAME made a test's name.
template <class ROW>
std::string ROW_NAME(const ::testing::TestParamInfo<ROW>& INFO) {
    return TEST_NAME(INFO.param.NAME);
}

// A table's row as GoogleTest prints it in a failure (its NAME, not its bytes); a test file
// brings it in with "using test_support::operator<<;" in its own namespace.
template <class ROW>
requires requires(const ROW& R) {
    std::string(R.NAME);
}
std::ostream& operator<<(std::ostream& OUT, const ROW& R) {
    return OUT << R.NAME;
}

// An empty folder of the running test's own, under the system's temporary folder; the
// process id keeps runs of the same test from different builds apart.
inline fs::path FRESH_DIR(const std::string& SUITE) {
    const auto* INFO = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path DIR = fs::temp_directory_path() / (SUITE + "." + std::to_string(getpid()) + "." +
                                                      (INFO ? INFO->name() : "none"));
    fs::remove_all(DIR);
    fs::create_directories(DIR);
    return DIR;
}

// The file at PATH made to hold BYTES, its folder made first when missing.
inline void WRITE_FILE(const fs::path& PATH, const std::string& BYTES) {
    if (PATH.has_parent_path()) fs::create_directories(PATH.parent_path());
    std::ofstream OUT(PATH, std::ios::binary | std::ios::trunc);
    OUT << BYTES;
}

inline std::string READ_ALL(const fs::path& P) {
    std::ifstream IN(P, std::ios::binary);
    return {std::istreambuf_iterator<char>(IN), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> READ_BYTES(const fs::path& P) {
    const std::string S = READ_ALL(P);
    return {S.begin(), S.end()};
}

inline void WRITE_BYTES(const fs::path& P, const std::vector<uint8_t>& BYTES) {
    std::ofstream(P, std::ios::binary)
        .write(reinterpret_cast<const char*>(BYTES.data()),
               static_cast<std::streamsize>(BYTES.size()));
}

// How a ringtool run ended: its exit status (-1 when a signal ended it) and what it wrote.
struct RUN {
    int STATUS;
    std::string OUT;
    std::string ERR;
};

// Runs ringtool with ARGS (shell words) in DIR, with no standard input and ENV (shell
// assignments, may be empty) in its environment; its output is kept in DIR/stdout and
// DIR/stderr.
inline RUN RINGTOOL(const fs::path& DIR, const std::string& ARGS, const std::string& ENV = "") {
    const fs::path OUT = DIR / "stdout", ERR = DIR / "stderr";
    const std::string CMD = "cd '" + DIR.string() + "' && " + ENV + " '" + RINGTOOL_EXE + "' " +
                            ARGS + " </dev/null >'" + OUT.string() + "' 2>'" + ERR.string() + "'";
    const int RC = std::system(CMD.c_str());
    return {WIFEXITED(RC) ? WEXITSTATUS(RC) : -1, READ_ALL(OUT), READ_ALL(ERR)};
}

// A timbre whose 28 words are FIRST, FIRST+1, ..., so that each word is telling.
inline bank::TIMBRE TIMBRE_OF(int8_t MODE, int8_t PERCVOICE, int16_t FIRST) {
    bank::TIMBRE T{};
    T.MODE = MODE;
    T.PERCVOICE = PERCVOICE;
    int16_t WORDS[28];
    for (int I = 0; I < 28; I++) WORDS[I] = static_cast<int16_t>(FIRST + I);
    std::memcpy(&T.OP0, WORDS, sizeof(WORDS));
    return T;
}

// The fuzz seeds kept in fuzz/corpus/TARGET/ must be the ones our writers make now;
// BELLRING_WRITE_SEEDS=1 in the environment writes them afresh first.
inline void
EXPECT_SEEDS_CURRENT(const std::string& TARGET,
                     const std::vector<std::pair<std::string, std::vector<uint8_t>>>& SEEDS) {
    const fs::path DIR = fs::path(BELLRING_SOURCE_DIR) / "fuzz" / "corpus" / TARGET;
    const bool WRITE = std::getenv("BELLRING_WRITE_SEEDS") != nullptr;
    for (const auto& [NAME, BYTES] : SEEDS) {
        SCOPED_TRACE(NAME);
        if (WRITE) WRITE_BYTES(DIR / NAME, BYTES);
        EXPECT_EQ(READ_BYTES(DIR / NAME), BYTES)
            << "run with BELLRING_WRITE_SEEDS=1 to write the seeds afresh";
    }
}

} // namespace test_support
