// Message-catalog lookup. Every text meant for a human goes through _(),
// so that xgettext --keyword=_ --keyword=N_ finds all of them.
#pragma once

#include <libintl.h>
#include <locale.h>

// Looks the text up in the current text domain, messages category.
#define _(msgid) dcgettext(nullptr, msgid, LC_MESSAGES)
// Marks a text for extraction where it is looked up later.
#define N_(msgid) msgid
