// The door's program entry: the whole run is door::MAIN.
#include "door/door.h"

int main() {
    return door::MAIN();
}
