// The thread-safety attributes and annotated locks, for the library's layers that spell their
// headers by bare name; they are defined with the foundation group, whose own locks use them.
#pragma once

#include "foundation/KyThreadAnnotations.h"
