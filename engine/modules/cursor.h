// The readers a format module uses: ByteCursor for bytes in memory, MediaCursor for the card.
#pragma once

#include "foundation/cursor.h"
#include "media/media_cursor.h"
