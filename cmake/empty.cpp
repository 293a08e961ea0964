// Lets a target be declared before its first real source file exists.
