// A downward include.
#include "modules/fm.h"
