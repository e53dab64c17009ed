// The ringtool commands, one procedure each; ARGC and ARGV are the command's own words
// (ARGV[0] is the command's name). Each returns the tool's exit status.
#pragma once

namespace tools {

int RT_EVENTS(int ARGC, char** ARGV);  // events SONG.ROL
int RT_INFO(int ARGC, char** ARGV);    // info SONG.ROL [BANK.BNK]
int RT_BANK(int ARGC, char** ARGV);    // bank [--text] BANK.BNK
int RT_SCORE(int ARGC, char** ARGV);   // score SONG.ROL
int RT_COMPOSE(int ARGC, char** ARGV); // compose SCORE.txt OUT.ROL
int RT_MKBANK(int ARGC, char** ARGV);  // mkbank BANK.txt OUT.BNK
int RT_IMPORT(int ARGC, char** ARGV);  // import SONG.mid OUT.ROL [OPTIONS]
int RT_TIMBRE(int ARGC, char** ARGV);  // timbre BANK.BNK NAME
int RT_VGMPLAY(int ARGC, char** ARGV); // vgmplay IN.vgm OUT.wav
int RT_PLAY(int ARGC, char** ARGV);    // play SONG.ROL BANK.BNK [--repeat]
int RT_RENDER(int ARGC, char** ARGV);  // render SONG.ROL BANK.BNK OUT [--passes N]
int RT_CONSOLE(int ARGC, char** ARGV); // console [--web [ADDR:]PORT] [FOLDER|SOCKET]
int RT_PAGES(int ARGC, char** ARGV);   // pages [--missed] [--since WHEN] [FOLDER]
int RT_SETUP(int ARGC, char** ARGV);   // setup DIR [--song FILE] [--bank FILE] [--force]

} // namespace tools
