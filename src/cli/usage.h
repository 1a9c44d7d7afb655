#pragma once

// Writes the usage text to standard error and flushes it.
void printUsage(const char* programPath);
