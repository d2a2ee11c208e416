// Settings for the desktop toolkit that must be in place before it starts.
#pragma once

namespace platform {

// Called first thing in main, before any thread exists: the toolkit's OpenGL
// probe is switched off (the program draws nothing with OpenGL, and the probe
// loads a software renderer of tens of megabytes), and without a session bus
// the accessibility bridge, which would start a bus of its own, stays off.
// Variables the user set are left alone. The settings stay for the life of
// the process (and so reach programs it starts): taking them back later would
// write the environment while toolkit threads read it.
void PrepareToolkitEnvironment();

}  // namespace platform
