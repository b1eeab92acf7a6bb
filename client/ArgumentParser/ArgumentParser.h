// The declarative command-line parser shared by the `container` command
// tree, the application's command-line modes and the application itself.
//
// A command or an option group is a type whose fields are its declarations
// (Declarations.h); commands also give a configuration and run() (Command.h).
// `parse<T>(words)` fills a group or command from words, `parseAsRoot`
// walks a command tree, `exitWithError` reports the outcome (Exit.h).
//
// Syntax: "--name value" and "--name=value"; short names take their value
// from the next word only ("-p 80:80", never "-p80:80"); short flags combine
// ("-it"), the last letter of a combination may take the next word as its
// value; "--" ends the options; a value that looks like an option is not
// taken as one ("-1" and "-" are values); the last of a repeated single
// value wins; "-h"/"--help" ask for help and "--version" for the version of
// a command that has one.
#pragma once

#include "ArgumentParser/ArgumentValue.h"
#include "ArgumentParser/Command.h"
#include "ArgumentParser/Declarations.h"
#include "ArgumentParser/Errors.h"
#include "ArgumentParser/Exit.h"
#include "ArgumentParser/Help.h"
#include "ArgumentParser/Parsing.h"
