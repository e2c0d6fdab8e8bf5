/*
 * Gives the settings their storage; the constant defaults are in place before any code runs.
 */
#include "install/settings.h"

install_settings settings;
