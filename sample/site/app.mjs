// The page's script: an ES module that imports another module, fetches JSON
// and instantiates a WebAssembly module by streaming. Browsers run a module
// only when it is sent as JavaScript, and instantiateStreaming takes only a
// response sent as application/wasm.
import { greeting } from './lib/greeting.mjs';

function show(id, text, ok) {
    const output = document.getElementById(id);
    output.textContent = text;
    output.className = ok ? 'ok' : 'failed';
}

async function run() {
    show('module', greeting('module'), true);

    try {
        const response = await fetch('data.json');
        const data = await response.json();
        show('json', `${data.items.length} items: ${data.items.join(', ')}`, true);
    } catch (error) {
        show('json', String(error), false);
    }

    try {
        // add.wasm exports add(i32, i32) -> i32 (41 bytes, written by hand).
        const { instance } = await WebAssembly.instantiateStreaming(fetch('add.wasm'));
        show('wasm', `add(2, 40) = ${instance.exports.add(2, 40)}`, true);
    } catch (error) {
        show('wasm', String(error), false);
    }
}

run().finally(() => {
    document.documentElement.dataset.state = 'done';
});
