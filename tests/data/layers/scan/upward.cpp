// The scans reach the catalog only through the operations it registers.
#include "catalog/catdb.h"
