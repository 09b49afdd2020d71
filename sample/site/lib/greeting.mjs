// Imported by app.mjs: a module loaded by another module.
export function greeting(name) {
    return `Hello from the ${name} that another module imported`;
}
