// The installation: `cmake --install` of this build into a scratch DESTDIR, the installed
// ringtool run from there on the installed banks and songs (a door folder made with setup,
// which the installed door's --check passes), and the Debian package CPack makes, with the
// runtime libraries the programs link as its dependencies and the documents and examples.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/midi_writer.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the shell command CMD; its exit status, with its output in OUT.
int shell(const std::string& cmd, std::string& out, const fs::path& dir) {
    const fs::path log = dir / "log";
    const int rc = std::system((cmd + " >'" + log.string() + "' 2>&1").c_str());
    out = test_support::READ_ALL(log);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(InstallTest, InstallsIntoADestdirAndPackagesAsADeb) {
    const fs::path dir = test_support::FRESH_DIR("install_test");
    const fs::path root = dir / "root";
    std::string out;
    ASSERT_EQ(shell("DESTDIR='" + root.string() + "' '" CMAKE_COMMAND_EXE "' --install '" +
                        std::string(BELLRING_BINARY_DIR) + "' --prefix /usr",
                    out, dir),
              0)
        << out;

    const fs::path usr = root / "usr";
    for (const char* f :
         {"bin/bellring", "bin/ringtool", "share/man/man1/bellring.1", "share/man/man1/ringtool.1",
          "share/bellring/DEMO.BNK", "share/bellring/WESTMIN.ROL", "share/bellring/GROOVE.ROL",
          "share/bellring/GM.BNK", "share/doc/bellring/README.md",
          "share/doc/bellring/console-protocol.md", "share/doc/bellring/examples/BELLRING.CFG",
          "share/doc/bellring/examples/DORINFO1.DEF", "share/doc/bellring/examples/DOOR32.SYS"}) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(fs::is_regular_file(usr / f));
    }
    // ringtool(1) lists every command the program knows.
    const std::string page = test_support::READ_ALL(usr / "share/man/man1/ringtool.1");
    for (const char* command : {"import", "compose", "score", "mkbank", "bank [\\-\\-text]"}) {
        std::string entry = ".B ringtool ";
        entry += command;
        EXPECT_NE(page.find(entry), std::string::npos) << command;
    }

    // The installed ringtool on the installed files, and on a tune of the sysop's.
    std::string tool = (usr / "bin/ringtool").string();
    tool.insert(0, 1, '\'');
    tool += '\'';
    const std::string share = (usr / "share/bellring/").string();
    ASSERT_EQ(shell(tool + " info '" + share + "GROOVE.ROL' '" + share + "DEMO.BNK'", out, dir), 0)
        << out;
    EXPECT_NE(out.find("missing from the bank: none"), std::string::npos) << out;
    // A door folder made by the installed ringtool from the installed demo files, which the
    // installed door would page from; it names the installed door in its BBS lines.
    const fs::path folder = dir / "door";
    ASSERT_EQ(shell(tool + " setup '" + folder.string() + "'", out, dir), 0) << out;
    EXPECT_NE(out.find("cmd: \"" + (usr / "bin/bellring").string() + "\""), std::string::npos)
        << out;
    EXPECT_EQ(test_support::READ_ALL(folder / "DEMO.BNK"),
              test_support::READ_ALL(share + "DEMO.BNK"));
    ASSERT_EQ(
        shell("cd '" + folder.string() + "' && '" + (usr / "bin/bellring").string() + "' --check",
              out, dir),
        0)
        << out;
    EXPECT_NE(out.find("ready to page, with WESTMIN.ROL and DEMO.BNK."), std::string::npos) << out;
    // The example configuration is one the door reads.
    fs::remove(folder / "BELLRING.CFG");
    fs::copy_file(usr / "share/doc/bellring/examples/BELLRING.CFG", folder / "BELLRING.CFG");
    ASSERT_EQ(
        shell("cd '" + folder.string() + "' && '" + (usr / "bin/bellring").string() + "' --check",
              out, dir),
        0)
        << out;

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
