// The secure viewer's logo: a PNG picture of 122 x 80 pixels compiled into
// the program.
#pragma once

namespace secureviewer {

extern const unsigned char LOGO_PNG[];
extern const unsigned long LOGO_PNG_SIZE;

}  // namespace secureviewer
