#pragma once

/// Prints the time of oneDNN's int8 matrix product against the core's own kernels.
void compareWithOneDnn();
