// The installation: `cmake --install` of this build into a scratch DESTDIR, the installed
// ringtool run from there on the installed banks and songs (and making a door folder the
// installed door checks), and the Debian package CPack makes, with the runtime libraries
// the programs link as its dependencies.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/midi_writer.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::operator<<;

// Runs the shell command CMD; its exit status, with its output in OUT.
int shell(const std::string& cmd, std::string& out, const fs::path& dir) {
    // Each run overwrites the same log, so OUT holds the latest command's output alone. The
    // redirection binds to the last command of CMD: in "cd X && tool", a complaint from cd goes to
    // the test's own output instead.
    const fs::path log = dir / "log";
    const int rc = std::system((cmd + " >'" + log.string() + "' 2>&1").c_str());
    out = test_support::READ_ALL(log);
    // A command that did not exit normally gives -1, which no exit status can equal, so a check
    // against 0 still fails.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// This build installed into a scratch DESTDIR with the prefix /usr, once for the cases of
// one run; every case reads the installation, none changes it.
class Installed : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        DIR = test_support::FRESH_DIR("install_test");
        USR = DIR / "root/usr";
        INSTALL_STATUS =
            shell("DESTDIR='" + (DIR / "root").string() + "' '" CMAKE_COMMAND_EXE "' --install '" +
                      std::string(BELLRING_BINARY_DIR) + "' --prefix /usr",
                  INSTALL_OUT, DIR);
    }
    static void TearDownTestSuite() { fs::remove_all(DIR); }
    void SetUp() override { ASSERT_EQ(INSTALL_STATUS, 0) << INSTALL_OUT; }

    static inline fs::path DIR, USR;
    static inline int INSTALL_STATUS = -1;
    static inline std::string INSTALL_OUT;
};

struct INSTALLED_FILE_ROW {
    const char* NAME; // under the prefix
};
const INSTALLED_FILE_ROW INSTALLED_FILE_ROWS[] = {
    {.NAME = "bin/bellring"},
    {.NAME = "bin/ringtool"},
    {.NAME = "share/man/man1/bellring.1"},
    {.NAME = "share/man/man1/ringtool.1"},
    {.NAME = "share/bellring/DEMO.BNK"},
    {.NAME = "share/bellring/WESTMIN.ROL"},
    {.NAME = "share/bellring/GROOVE.ROL"},
    {.NAME = "share/bellring/GM.BNK"},
    {.NAME = "share/doc/bellring/README.md"},
    {.NAME = "share/doc/bellring/console-protocol.md"},
    {.NAME = "share/doc/bellring/examples/BELLRING.CFG"},
    {.NAME = "share/doc/bellring/examples/DORINFO1.DEF"},
    {.NAME = "share/doc/bellring/examples/DOOR32.SYS"},
};

class InstalledFile : public Installed, public ::testing::WithParamInterface<INSTALLED_FILE_ROW> {};

TEST_P(InstalledFile, IsInPlace) {
    EXPECT_TRUE(fs::is_regular_file(USR / GetParam().NAME));
}

INSTANTIATE_TEST_SUITE_P(Install, InstalledFile, ::testing::ValuesIn(INSTALLED_FILE_ROWS),
                         test_support::ROW_NAME<INSTALLED_FILE_ROW>);

// ringtool(1) lists every command the program knows.
struct MAN_COMMAND_ROW {
    const char* NAME; // the command as its entry names it
};
const MAN_COMMAND_ROW MAN_COMMAND_ROWS[] = {
    {.NAME = "import"}, {.NAME = "compose"},           {.NAME = "score"},
    {.NAME = "mkbank"}, {.NAME = "bank [\\-\\-text]"},
};

class InstalledManPage : public Installed, public ::testing::WithParamInterface<MAN_COMMAND_ROW> {};

TEST_P(InstalledManPage, ListsTheCommand) {
    const std::string page = test_support::READ_ALL(USR / "share/man/man1/ringtool.1");
    EXPECT_NE(page.find(std::string(".B ringtool ") + GetParam().NAME), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Install, InstalledManPage, ::testing::ValuesIn(MAN_COMMAND_ROWS),
                         test_support::ROW_NAME<MAN_COMMAND_ROW>);

// The installed ringtool on the installed files, and on a tune of the sysop's.
TEST_F(Installed, RingtoolRunsOnTheInstalledFilesAndATuneOfTheSysops) {
    const fs::path dir = test_support::FRESH_DIR("install_test_run");
    std::string out;
    std::string tool = (USR / "bin/ringtool").string();
    tool.insert(0, 1, '\'');
    tool += '\'';
    const std::string share = (USR / "share/bellring/").string();
    ASSERT_EQ(shell(tool + " info '" + share + "GROOVE.ROL' '" + share + "DEMO.BNK'", out, dir), 0)
        << out;
    EXPECT_NE(out.find("missing from the bank: none"), std::string::npos) << out;
    midi_writer::Track t;
    t.program(0, 0, 10).note(0, 96, 0, 72).note(96, 96, 0, 76);
    test_support::WRITE_BYTES(dir / "tune.mid", midi_writer::file(0, 96, {t}));
    ASSERT_EQ(shell("cd '" + dir.string() + "' && " + tool + " import tune.mid PAGE.ROL", out, dir),
              0)
        << out;
    ASSERT_EQ(
        shell(tool + " info '" + (dir / "PAGE.ROL").string() + "' '" + share + "GM.BNK'", out, dir),
        0)
        << out;
    EXPECT_NE(out.find("instruments CHROMPER"), std::string::npos) << out;
    EXPECT_NE(out.find("missing from the bank: none"), std::string::npos) << out;
    EXPECT_EQ(test_support::READ_ALL(dir / "GM.BNK"), test_support::READ_ALL(share + "GM.BNK"))
        << "the bank import writes is the one installed";
    fs::remove_all(dir);
}

// A door folder made by the installed ringtool from the installed demo files, which the
// installed door's check passes (and the installed example configuration too); the BBS
// lines printed name the installed door.
TEST_F(Installed, SetupMakesAFolderTheInstalledDoorWouldPageFrom) {
    const fs::path dir = test_support::FRESH_DIR("install_test_setup");
    const fs::path folder = dir / "door";
    const std::string door = (USR / "bin/bellring").string();
    std::string out;
    ASSERT_EQ(shell("'" + (USR / "bin/ringtool").string() + "' setup '" + folder.string() + "'",
                    out, dir),
              0)
        << out;
    EXPECT_NE(out.find("cmd: \"" + door + "\""), std::string::npos) << out;
    EXPECT_EQ(test_support::READ_ALL(folder / "DEMO.BNK"),
              test_support::READ_ALL(USR / "share/bellring/DEMO.BNK"));
    const std::string check = "cd '" + folder.string() + "' && '" + door + "' --check";
    ASSERT_EQ(shell(check, out, dir), 0) << out;
    EXPECT_NE(out.find("ready to page, with WESTMIN.ROL and DEMO.BNK."), std::string::npos) << out;
    fs::remove(folder / "BELLRING.CFG");
    fs::copy_file(USR / "share/doc/bellring/examples/BELLRING.CFG", folder / "BELLRING.CFG");
    EXPECT_EQ(shell(check, out, dir), 0) << out;
    fs::remove_all(dir);
}

// The Debian package CPack makes: the runtime libraries the programs link as its
// dependencies, and the installed files in it. One package for all its checks (each is
// reported on its own), as making it is the slow part of this test.
TEST(InstallTest, PackagesAsADeb) {
    const fs::path dir = test_support::FRESH_DIR("install_test_deb");
    std::string out;
    ASSERT_EQ(shell("cd '" + dir.string() + "' && '" CPACK_EXE "' -G DEB --config '" +
                        std::string(BELLRING_BINARY_DIR) + "/CPackConfig.cmake' -B '" +
                        dir.string() + "/package'",
                    out, dir),
              0)
        << out;
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(dir / "package"))
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    ASSERT_EQ(debs.size(), 1u);
    ASSERT_EQ(shell("dpkg-deb -f '" + debs[0].string() + "' Depends", out, dir), 0) << out;
    for (const char* lib : {"libasound2", "libsoxr0", "libsndfile1", "libc6"})
        EXPECT_NE(out.find(lib), std::string::npos) << lib << " in " << out;
    ASSERT_EQ(shell("dpkg-deb -c '" + debs[0].string() + "'", out, dir), 0);
    for (const char* f :
         {"./usr/bin/ringtool", "./usr/share/man/man1/ringtool.1", "./usr/share/bellring/GM.BNK",
          "./usr/share/bellring/WESTMIN.ROL", "./usr/share/doc/bellring/console-protocol.md",
          "./usr/share/doc/bellring/examples/BELLRING.CFG",
          "./usr/share/doc/bellring/examples/DORINFO1.DEF",
          "./usr/share/doc/bellring/examples/DOOR32.SYS"})
        EXPECT_NE(out.find(f), std::string::npos) << f;
    fs::remove_all(dir);
}

} // namespace
