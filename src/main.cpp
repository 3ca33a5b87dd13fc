#include "app/app.hpp"

int main() { return orvantel_helper::app::exit_status(orvantel_helper::app::run()); }
