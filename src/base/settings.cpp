/*
 * Holds the one option record, at its defaults until parsing.
 */
#include "base/settings.h"

settingsrec settings;
