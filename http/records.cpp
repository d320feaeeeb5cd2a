/*
 * Holds the one definition of the engine's log stream, null at start.
 */
#include "http/records.h"

FILE* logStream = nullptr;
