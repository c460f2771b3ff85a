/*
 * Entry point; app::Main's return value becomes the process exit status.
 */
#include "app/application.h"

int main() { return tolvane::app::Main(); }
