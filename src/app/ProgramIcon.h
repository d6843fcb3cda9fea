// The program's icon, for its window and its boxes. Reading it loads Qt's
// image readers, a few milliseconds that the first paint need not wait for.
#pragma once

// Gives every window of the program the icon; once is enough.
void SetProgramIcon();
