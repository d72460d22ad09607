// An upward include: a module reaching into the scan layer.
#include "scan/cbr.h"
