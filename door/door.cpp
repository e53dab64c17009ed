// The paging door's run (not written yet).
#include "door/door.h"

namespace door {

int MAIN() { return 0; }
int16_t NORMBREAK() { return 0; }
int16_t MYBREAK() { return 0; }
void DOOR_RESET() {}

} // namespace door
