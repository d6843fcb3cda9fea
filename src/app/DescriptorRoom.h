// Whether the open-file limit leaves the program room to work.
//
// Measured here: the window alone takes 12 to 16 descriptors (the X
// connection, the toolkit's and glib's wake-up pipes and event descriptors,
// the layer's event descriptors, the window's socket, the standard ones); a
// pair that counts takes about 32 in each copy (the admission and turn
// mutexes, the worker's event and timer descriptors, the connections
// between the copies), and more while "Ok" waits or a box is up. Below the
// first figure glib ends the process as its event loop starts, or fontconfig
// finds no fonts (the floor keeps a margin above it); between the
// two the copy opens its window, but whatever the pair needs next fails
// somewhere (the start-up lock, the admission mutex, the window's socket, an
// accept, the turn mutex), each time under a name that says nothing of the
// limit, and its peer then calls it stopped or hung.
//
// So the program looks at the limit first (after raising the soft limit to
// the hard one): without room for the window it says so and does not start;
// without room for pairing it runs alone, tells the user why, once, and is
// not found by other copies.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t kWindowDescriptors = 20;
inline constexpr std::size_t kPairingDescriptors = 48;

// Empty when the window has room; otherwise the line to say before ending.
std::string TooFewDescriptorsForTheWindow();
// Empty when pairing has room; otherwise the notice for the user.
std::string TooFewDescriptorsToPair();
