#include <iostream>
int main() { std::cout << "lintara\n"; }
