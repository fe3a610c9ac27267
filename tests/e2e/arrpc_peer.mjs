// Runs arRPC's IPC server (its package folder is the first argument) for the presence tests.
// Writes one JSON line to stdout when it listens, {"ready":true}, and one for each activity it
// would show, {"activity":...}; arRPC's own log lines go to stderr.
import { pathToFileURL } from 'node:url';

console.log = (...args) => console.error(...args);
const folder = process.argv[2];
const { default: Server } = await import(pathToFileURL(`${folder}/src/server.js`).href);
const server = await new Server();
server.on('activity', (data) => process.stdout.write(JSON.stringify({ activity: data }) + '\n'));
process.stdout.write(JSON.stringify({ ready: true }) + '\n');
