// The files built into the program (generated from this folder's page and font files at build
// time by embed.cmake).
#pragma once

#include <string_view>

namespace portreeve::pages::embedded {

std::string_view SignInPage();   // sign_in.html
std::string_view ErrorPage();    // error.html
std::string_view OpenSans400();  // fonts/open-sans-400.woff
std::string_view OpenSans700();  // fonts/open-sans-700.woff

}  // namespace portreeve::pages::embedded
