// An upward include: a module reaching into the scan layer.
#include "scan/carve.h"
