// The ES module face of the CommonJS implementation: one module instance whichever way it is loaded.
import client from './index.js';

export const { start, listDevices, commandLine, Transcriber } = client;
export default client;
