// A first script for vmscript. Its top level runs when it loads and writes one line to the
// framework log; "major" answers the framework's major version and "greet" greets each name it
// is given:
//   vmscript samples/scripts/hello.js
//   vmscript --call major samples/scripts/hello.js
//   vmscript --call greet Ann 小明 samples/scripts/hello.js
log.Log("Hello from a script: Velmora " + cf.Major + "." + cf.Minor);

function major() {
  return cf.Major;
}

function greet() {
  var names = [];
  for (var i = 0; i < arguments.length; i++) names.push(arguments[i]);
  log.Log("greeting " + names.length + (names.length == 1 ? " name" : " names"));
  return names.length == 0 ? "Hello, nobody" : "Hello, " + names.join(" and ");
}
